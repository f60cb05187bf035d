// The first screen: on/off, the spread of traffic over the networks, each network, and today's totals.
import { useEffect, useState } from "preact/hooks";
import { color_of, link_colors, MUTED_COLOR } from "./colors";
import { capitalize_first, error_text } from "./format";
import { Glyph, kind_glyph } from "./glyphs";
import {
  empty_networks_text,
  footer_info,
  link_detail,
  links_in_use,
  network_rate,
  platform_name,
  shown_links,
  status_line,
  type Pending,
} from "./main-rules";
import { ScrollPane } from "./fit";
import { link_tooltip } from "./link-names";
import { ShareRing } from "./share-ring";
import { Header, IconButton, LinkName, Toggle, useCommands } from "./shared";
import type { LinkKind, LinkStatus, Status } from "./types";
import type { UpdateState } from "./updates/controller";
import { useMounted } from "./use-mounted";

export interface MainViewProps {
  status: Status;
  onStatus: (status: Status) => void;
  onSettings: () => void;
  onConnections: () => void;
  update: UpdateState;
}

export function MainView({ status, onStatus, onSettings, onConnections, update }: MainViewProps) {
  const commands = useCommands();
  const mounted = useMounted();
  const [pending, setPending] = useState<Pending>(null);
  const [notice, setNotice] = useState<string | null>(null);

  const working = pending !== null || status.busy;
  const line = status_line(status, pending);
  const colors = link_colors(status.links);
  const in_use = links_in_use(status.links);
  const shown = shown_links(status);
  const names = status.links.map((l) => l.name);
  const notice_text = notice ?? (status.error ? capitalize_first(status.error) : null);

  // A failed request's text stays until the next request from this view, except that the engine coming on
  // (from the tray's menu, say, after a refused turn-on here) makes a failure from before old news.
  useEffect(() => {
    if (status.on) setNotice(null);
  }, [status.on]);

  const set_enabled = (enabled: boolean) => {
    setPending(enabled ? "on" : "off");
    setNotice(null);
    commands.set_enabled(enabled).then(
      (next) => {
        onStatus(next);
        if (mounted.current) setPending(null);
      },
      (failure) => {
        if (!mounted.current) return;
        setNotice(error_text(failure));
        setPending(null);
      },
    );
  };

  const set_link_enabled = (link: LinkStatus, enabled: boolean) => {
    setNotice(null);
    commands.set_link_enabled(link.id, enabled).then(onStatus, (failure) => {
      if (mounted.current) setNotice(error_text(failure));
    });
  };

  return (
    <>
      <Header
        on={status.on}
        status={line.text}
        dot={line.dot}
        disabled={working}
        onToggle={set_enabled}
        onMinimize={commands.hide_popup}
      />
      {/* The notice and the banner scroll with the rest: in a short window (large text, a small screen) they
          would otherwise leave the networks no room. */}
      <ScrollPane class="main-body">
        {notice_text ? (
          <div class="notice" role="alert">
            {notice_text}
          </div>
        ) : null}
        {update.step === "available" ? (
          <div class="update-banner" role="status">
            <Glyph name="upCircle" size={14} />
            <div class="update-banner-text">{`Brindlemoor ${update.version} is available.`}</div>
            <button type="button" class="link-button" onClick={onSettings}>
              Review
            </button>
          </div>
        ) : null}
        {status.on ? (
          <section class="throughput" aria-label="Throughput">
            <ShareRing
              links={in_use}
              names={names}
              colors={colors}
              rxRate={status.rxRate}
              txRate={status.txRate}
            />
          </section>
        ) : (
          <section class="off-callout">
            <div class="callout">
              <div class="callout-title">Add your networks together</div>
              <p class="callout-body">
                Each new connection goes out on whichever network has the most room. Apps that open many connections,
                like browsers, Steam and torrents, get the combined speed.
              </p>
              <button type="button" class="primary-button" disabled={working} onClick={() => set_enabled(true)}>
                <Glyph name="shield" size={14} />
                Turn on
              </button>
              {status.elevated ? null : (
                <div class="muted">
                  {`${platform_name(status.platform)} will ask for administrator permission the first time.`}
                </div>
              )}
            </div>
          </section>
        )}
        <div class="divider" />
        <section class="networks" aria-label="Networks">
          <div class="section-head">
            <div class="section-title">Networks</div>
            {status.settings.adaptive ? (
              <button type="button" class="chip" onClick={onSettings}>
                <Glyph name="gauge" size={12} />
                Adaptive
              </button>
            ) : null}
          </div>
          {shown.length ? (
            shown.map((link) => (
              <NetworkRow
                key={link.id}
                link={link}
                names={names}
                color={color_of(colors, link.id)}
                live={status.on}
                onEnabled={(enabled) => set_link_enabled(link, enabled)}
              />
            ))
          ) : (
            <div class="empty">{empty_networks_text(status)}</div>
          )}
        </section>
      </ScrollPane>
      <Footer info={footer_info(status)} onConnections={onConnections} onSettings={onSettings} />
    </>
  );
}

function KindIcon({ kind, color }: { kind: LinkKind; color: string }) {
  return (
    <div class="icon-box" style={{ color, background: `color-mix(in srgb, ${color} 15%, transparent)` }}>
      <Glyph name={kind_glyph(kind)} size={16} />
    </div>
  );
}

export function NetworkRow(props: {
  link: LinkStatus;
  // Every link's name, for telling this one's apart when it has to be shortened.
  names: readonly string[];
  color: string;
  live: boolean;
  onEnabled: (enabled: boolean) => void;
}) {
  const { link, live } = props;
  const color = props.color || MUTED_COLOR;
  const rate = network_rate(link, live);
  return (
    <div class={link.present ? "network-row" : "network-row dim"}>
      <div class="network-top">
        <KindIcon kind={link.kind} color={color} />
        <div class="network-info">
          <LinkName class="network-name" name={link.name} others={props.names} title={link_tooltip(link)} />
          <div class="muted">{link_detail(link)}</div>
        </div>
        <div class="network-rate">
          <div class="value">{rate.value}</div>
          <div class="muted">{rate.label}</div>
        </div>
        <Toggle
          on={link.enabled && link.present}
          label={`Use ${link.name}`}
          disabled={!link.present}
          onChange={props.onEnabled}
        />
      </div>
      {rate.bar ? (
        <div class="share-track">
          <div class="share-fill" style={{ width: `${link.share}%`, background: color }} />
        </div>
      ) : null}
    </div>
  );
}

function Footer(props: { info: string; onConnections: () => void; onSettings: () => void }) {
  return (
    <div class="footer">
      <div class="footer-info">
        <Glyph name="activity" size={14} />
        <div>{props.info}</div>
      </div>
      <div class="footer-actions">
        <IconButton icon="list" label="Connections" onClick={props.onConnections} />
        <IconButton icon="gear" label="Settings" onClick={props.onSettings} />
      </div>
    </div>
  );
}
