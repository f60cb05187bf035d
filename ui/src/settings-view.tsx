// Balancing options, each network's weight, the app's own options, DNS servers and, when offered, updates.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { color_of, link_colors } from "./colors";
import { EMPTY_DNS_MESSAGE, split_dns } from "./dns";
import { ScrollPane } from "./fit";
import { error_text } from "./format";
import { Glyph } from "./glyphs";
import { platform_name } from "./main-rules";
import { LinkName, SubHeader, Toggle, useCommands } from "./shared";
import type { LinkStatus, Status, SwitchKey } from "./types";
import type { UpdateHandle } from "./updates/controller";
import { UpdateRow } from "./updates/update-row";
import { useMounted } from "./use-mounted";

export const WEIGHT_COMMIT_MS = 250;

export interface SettingsViewProps {
  status: Status;
  onStatus: (status: Status) => void;
  onBack: () => void;
  update: UpdateHandle;
  updatesEnabled: boolean;
  downloadPage: string | null;
}

export function SettingsView(props: SettingsViewProps) {
  const { status, onStatus } = props;
  const commands = useCommands();
  const mounted = useMounted();
  const [notice, setNotice] = useState<string | null>(null);
  const settings = status.settings;
  const present = status.links.filter((l) => l.present);
  const colors = link_colors(status.links);
  const show_failure = (failure: unknown) => {
    if (mounted.current) setNotice(error_text(failure));
  };

  const switch_row = (key: SwitchKey, label: string, description?: string) => (
    <SwitchRow
      label={label}
      description={description}
      on={settings[key]}
      onChange={(value) => {
        setNotice(null);
        commands.set_option({ [key]: value }).then(onStatus, show_failure);
      }}
    />
  );

  return (
    <>
      <SubHeader title="Settings" onBack={props.onBack} onMinimize={commands.hide_popup} />
      {notice ? (
        <div class="notice" role="alert">
          {notice}
        </div>
      ) : null}
      <div class="divider" />
      <ScrollPane class="settings-body">
        <SettingsSection title="Balancing">
          {switch_row(
            "adaptive",
            "Adaptive weighting",
            "Faster networks get more new connections, based on what they actually deliver.",
          )}
          {switch_row(
            "sticky",
            "Keep sites on one network",
            "Fixes sign-outs on banking sites, but one site no longer gets the combined speed.",
          )}
          {switch_row("captureIpv6", "Include IPv6", "Balance IPv6 traffic on networks that have it.")}
        </SettingsSection>
        {present.length ? (
          <>
            <div class="divider" />
            <SettingsSection title="Share of new connections">
              {present.map((link) => (
                <WeightRow
                  key={link.id}
                  link={link}
                  names={status.links.map((l) => l.name)}
                  color={color_of(colors, link.id)}
                  onStatus={onStatus}
                  onFailure={show_failure}
                />
              ))}
            </SettingsSection>
          </>
        ) : null}
        <div class="divider" />
        <SettingsSection title="App">
          {switch_row("startOnLogin", `Start with ${platform_name(status.platform)}`)}
          {switch_row(
            "hideUnavailable",
            "Hide unavailable networks",
            "Leaves unplugged cables and networks that aren't connected out of the list.",
          )}
          <DnsSetting dns={settings.dns} onStatus={onStatus} />
        </SettingsSection>
        {props.updatesEnabled ? (
          <>
            <div class="divider" />
            <SettingsSection title="Updates">
              <UpdateRow status={status} update={props.update} downloadPage={props.downloadPage} />
              {switch_row(
                "checkUpdates",
                "Check for updates at start",
                "Asks GitHub for a newer version when Brindlemoor opens. Never installs without asking.",
              )}
            </SettingsSection>
          </>
        ) : null}
        <div class="bottom-spacer" />
      </ScrollPane>
    </>
  );
}

function SettingsSection({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <section class="settings-section" aria-label={title}>
      <div class="section-title">{title}</div>
      <div class="settings-group">{children}</div>
    </section>
  );
}

function SwitchRow(props: { label: string; description?: string; on: boolean; onChange: (on: boolean) => void }) {
  return (
    <div class="setting-row">
      <div class="setting-text">
        <div class="setting-label">{props.label}</div>
        {props.description ? <div class="setting-desc">{props.description}</div> : null}
      </div>
      <Toggle on={props.on} label={props.label} onChange={props.onChange} />
    </div>
  );
}

function WeightRow(props: {
  link: LinkStatus;
  names: readonly string[];
  color: string;
  onStatus: (status: Status) => void;
  onFailure: (failure: unknown) => void;
}) {
  const { link } = props;
  const commands = useCommands();
  const mounted = useMounted();
  const [pending, setPending] = useState<number | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const moves = useRef(0);

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  const move = (weight: number) => {
    setPending(weight);
    const move_id = ++moves.current;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      commands
        .set_link_weight(link.id, weight)
        .then(props.onStatus, props.onFailure)
        .finally(() => {
          // A newer movement keeps its own pending weight until its commit settles.
          if (mounted.current && moves.current === move_id) setPending(null);
        });
    }, WEIGHT_COMMIT_MS);
  };

  const weight = pending ?? link.weight;
  return (
    <div class="weight-row">
      <div class="weight-top">
        <div class="weight-label">
          <div class="dot" style={{ background: props.color }} />
          <LinkName name={link.name} others={props.names} title={link.name} />
        </div>
        <div class="weight-value">{`${weight} / 10`}</div>
      </div>
      <input
        type="range"
        class="slider"
        min={1}
        max={10}
        step={1}
        value={weight}
        aria-label={`Share for ${link.name}`}
        style={{ "--fill": `${((weight - 1) / 9) * 100}%` }}
        onInput={(e) => move(Math.round(Number((e.currentTarget as HTMLInputElement).value)))}
      />
    </div>
  );
}

function DnsSetting({ dns, onStatus }: { dns: string[]; onStatus: (status: Status) => void }) {
  const commands = useCommands();
  const mounted = useMounted();
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const row = useRef<HTMLButtonElement>(null);
  const editor = useRef<HTMLDivElement>(null);
  const return_focus = useRef(false);

  useEffect(() => {
    if (open) field.current?.focus();
    else if (return_focus.current) {
      return_focus.current = false;
      row.current?.focus();
    }
  }, [open]);

  // The whole editor, its hint or error line included, stays in sight inside the scrolling body.
  useEffect(() => {
    if (open) editor.current?.scrollIntoView({ block: "nearest" });
  }, [open, error]);

  const start = () => {
    setText(dns.join(", "));
    setError(null);
    setOpen(true);
  };
  const close = (keep_focus: boolean) => {
    return_focus.current = keep_focus;
    setOpen(false);
  };
  const save = () => {
    const servers = split_dns(text);
    if (servers.length === 0) {
      setError(EMPTY_DNS_MESSAGE);
      return;
    }
    commands.set_option({ dns: servers }).then(
      (next) => {
        onStatus(next);
        if (mounted.current) close(document.activeElement === field.current);
      },
      (failure) => {
        if (mounted.current) setError(error_text(failure));
      },
    );
  };

  if (!open)
    return (
      <button type="button" class="setting-row" ref={row} onClick={start}>
        <div class="setting-text">
          <div class="setting-label">DNS servers</div>
          <div class="setting-desc">{dns.join(", ")}</div>
        </div>
        <Glyph name="chevronRight" size={16} />
      </button>
    );
  return (
    <div class="setting-row" ref={editor}>
      <div class="setting-text">
        <div class="setting-label">DNS servers</div>
        <input
          ref={field}
          class="text-input"
          type="text"
          aria-label="DNS servers"
          spellcheck={false}
          value={text}
          onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              save();
            } else if (e.key === "Escape") {
              e.stopPropagation();
              close(true);
            }
          }}
          onBlur={() => {
            // Leaving the field ends the edit, unless Enter or Escape is already ending it.
            if (!return_focus.current) close(false);
          }}
        />
        {error ? (
          <div class="setting-desc" style={{ color: "var(--warn)" }}>
            {error}
          </div>
        ) : (
          <div class="setting-desc">Separate with commas. Press Enter to save.</div>
        )}
      </div>
    </div>
  );
}
