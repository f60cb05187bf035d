// Elements that several views share: headers, icon buttons and the on/off switch.
import { createContext, type ComponentChildren } from "preact";
import { useContext } from "preact/hooks";
import type { Commands } from "./commands";
import { Glyph, type GlyphName } from "./glyphs";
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
      <span class="knob" />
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
        <span class="app-name">Brindlemoor</span>
        <div class="status-line" role="status">
          <span class="dot" style={{ background: props.dot }} />
          <span>{props.status}</span>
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
      <span class="header-title">{props.title}</span>
      {props.children}
      <span class="header-spacer" />
      <IconButton icon="minus" label="Minimize" onClick={props.onMinimize} />
    </div>
  );
}
