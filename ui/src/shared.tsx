// Elements that several views share: headers, icon buttons, the on/off switch and links' names.
//
// Text never sits in a <span> that is a flex or grid item: WebKitGTK leaves such an element out of the
// accessibility tree, so a screen reader would not hear it. Those elements are <div>s.
import { createContext, type ComponentChildren } from "preact";
import { useContext } from "preact/hooks";
import type { Commands } from "./commands";
import { Glyph, type GlyphName } from "./glyphs";
import { name_parts } from "./link-names";
import logo_url from "@mark/ostrander-fields.png";

export const CommandsContext = createContext<Commands | null>(null);

export function useCommands(): Commands {
  const c = useContext(CommandsContext);
  if (!c) throw new Error("the page's commands are not provided");
  return c;
}

export function IconButton(props: {
  icon: GlyphName;
  label: string;
  size?: number;
  strong?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      class={props.strong ? "icon-button strong" : "icon-button"}
      aria-label={props.label}
      title={props.label}
      onClick={props.onClick}
    >
      <Glyph name={props.icon} size={props.size ?? 16} />
    </button>
  );
}

export function Toggle(props: { on: boolean; label: string; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.on}
      aria-label={props.label}
      class={props.on ? "toggle on" : "toggle"}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.on)}
    >
      <div class="knob" />
    </button>
  );
}

export function Header(props: {
  on: boolean;
  status: string;
  dot: string;
  disabled: boolean;
  onToggle: (on: boolean) => void;
  onMinimize: () => void;
}) {
  return (
    <div class="header">
      <div class="app-mark">
        <img src={logo_url} width={28} height={28} alt="" />
      </div>
      <div class="title-block">
        <div class="app-name">Brindlemoor</div>
        <div class="status-line" role="status">
          <div class="dot" style={{ background: props.dot }} />
          <div class="status-text">{props.status}</div>
        </div>
      </div>
      <Toggle on={props.on} label="Brindlemoor" disabled={props.disabled} onChange={props.onToggle} />
      <IconButton icon="minus" label="Minimize" onClick={props.onMinimize} />
    </div>
  );
}

export function SubHeader(props: {
  title: string;
  onBack: () => void;
  onMinimize: () => void;
  children?: ComponentChildren;
}) {
  return (
    <div class="header sub">
      <IconButton icon="chevronLeft" label="Back" size={18} strong onClick={props.onBack} />
      <div class="header-title">{props.title}</div>
      {props.children}
      <div class="header-spacer" />
      <IconButton icon="minus" label="Minimize" onClick={props.onMinimize} />
    </div>
  );
}

// A link's name on one line. Too long for it, the beginning gives way ("Docking st…Ethernet 2") so that the
// end that tells it from the other links' names stays; `title` is the hover text. A screen reader hears the
// whole name once.
export function LinkName(props: { name: string; others: readonly string[]; title: string; class?: string }) {
  const [head, tail] = name_parts(props.name, props.others);
  const classes = props.class ? ` ${props.class}` : "";
  if (!tail) {
    return (
      <div class={`link-name${classes}`} title={props.title}>
        {props.name}
      </div>
    );
  }
  return (
    <div class={`link-name split${classes}`} title={props.title}>
      <div class="name-head" aria-hidden="true">
        {head}
      </div>
      <div class="name-tail" aria-hidden="true">
        {tail}
      </div>
      <div class="assistive">{props.name}</div>
    </div>
  );
}
