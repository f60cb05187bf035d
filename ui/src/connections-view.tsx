// The flows the engine carries right now, asked for every second while this view is open and the engine on.
import { useEffect, useState } from "preact/hooks";
import { color_of, link_colors } from "./colors";
import { ScrollPane } from "./fit";
import { format_rate_text, group_digits } from "./format";
import { SubHeader, useCommands } from "./shared";
import type { Connection, Status } from "./types";

export const CONNECTIONS_POLL_MS = 1000;

export function ConnectionsView({ status, onBack }: { status: Status; onBack: () => void }) {
  const commands = useCommands();
  const [list, setList] = useState<Connection[]>([]);
  const on = status.on;

  useEffect(() => {
    setList([]);
    if (!on) return;
    let current = true;
    const ask = () =>
      commands.list_connections().then(
        (answer) => {
          if (current) setList(answer);
        },
        () => {},
      );
    ask();
    const timer = setInterval(ask, CONNECTIONS_POLL_MS);
    return () => {
      current = false;
      clearInterval(timer);
    };
  }, [on, commands]);

  const rows = on ? list : [];
  const colors = link_colors(status.links);
  return (
    <>
      <SubHeader title="Connections" onBack={onBack} onMinimize={commands.hide_popup}>
        {on ? <div class="chip">{`${group_digits(rows.length)} open`}</div> : null}
      </SubHeader>
      <div class="divider" />
      {rows.length === 0 ? (
        <div class="empty">
          {on ? "No open connections right now." : "Turn on Brindlemoor to see which network each connection uses."}
        </div>
      ) : (
        <ScrollPane class="connections" role="list">
          {rows.map((c) => (
            <ConnectionRow key={c.id} connection={c} color={color_of(colors, c.linkId)} />
          ))}
        </ScrollPane>
      )}
    </>
  );
}

function ConnectionRow({ connection: c, color }: { connection: Connection; color: string }) {
  const rate = c.rxRate + c.txRate;
  return (
    <div class="connection" role="listitem">
      <div class="connection-who">
        <div class="connection-app">{c.app ?? (c.proto === "udp" ? "UDP" : "Unknown app")}</div>
        <div class="muted" title={c.destination}>
          {c.host ?? c.destination}
        </div>
      </div>
      <div class="connection-where">
        <div class="value">{rate > 0 ? format_rate_text(rate) : "—"}</div>
        <div class="connection-link muted">
          <div class="dot" style={{ background: color }} />
          <div class="connection-link-name" title={c.linkName ?? undefined}>
            {c.linkName ?? "—"}
          </div>
        </div>
      </div>
    </div>
  );
}
