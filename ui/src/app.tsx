// The page root: follows the status, keeps the window as tall as the content, and switches between views.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { commands as make_commands, type Commands } from "./commands";
import { ConnectionsView } from "./connections-view";
import { PaneObserver, usePageFit, wanted_height } from "./fit";
import { MainView } from "./main-view";
import { SettingsView } from "./settings-view";
import { CommandsContext } from "./shared";
import type { Transport, Unlisten } from "./transport";
import type { Status } from "./types";
import { update_bridge } from "./updates/bridge";
import type { UpdateConfig } from "./updates/config";
import { UpdateController, type UpdateState } from "./updates/controller";

type View = "main" | "connections" | "settings";

// Every reply of get_status, every "status" event and every focus-triggered reply replaces the whole status.
// A status handed over with the page is the first: the first picture is then the view, not "Loading…".
function useFollowStatus(t: Transport, commands: Commands): [Status | null, (s: Status) => void] {
  const [status, setStatus] = useState<Status | null>(() => {
    const at_load = (t.status_at_load ?? null) as Status | null;
    if (at_load) performance.mark("brindlemoor:first-status");
    return at_load;
  });
  useEffect(() => {
    let live = true;
    let first = (t.status_at_load ?? null) === null;
    const take = (s: unknown) => {
      if (!live) return;
      if (first) {
        first = false;
        // Time to first status, for anyone measuring the page in its window.
        performance.mark("brindlemoor:first-status");
      }
      setStatus(s as Status);
    };
    const ask = () => commands.get_status().then(take, () => {});
    // A refused subscription is not reported: the page then follows focus and command replies only.
    const subscribe = (event: string, callback: (payload: unknown) => void): Promise<Unlisten> =>
      Promise.resolve(t.listen(event, callback)).catch(() => () => {});
    const unlistens = [subscribe("status", take), subscribe("focus", ask)];
    ask();
    return () => {
      live = false;
      for (const u of unlistens) void u.then((stop) => stop());
    };
  }, [t, commands]);
  return [status, setStatus];
}

// Where the keyboard focus goes when a view opens: into a sub-view its Back button, and back on the main view
// the button that opens the view just left, so that Escape or Back never leaves the focus nowhere. Moved as
// the view's elements come in, before the engine paints them: a key pressed as soon as the view is seen must
// not find the focus nowhere.
function useFocusOnViewChange(view: View, container: { current: HTMLElement | null }) {
  const previous = useRef<View>(view);
  useLayoutEffect(() => {
    const from = previous.current;
    previous.current = view;
    const root = container.current;
    if (from === view || !root) return;
    const label = view !== "main" ? "Back" : from === "settings" ? "Settings" : "Connections";
    root.querySelector<HTMLElement>(`button[aria-label="${label}"]`)?.focus();
  }, [view, container]);
}

export function PopupApp({ transport: t, updates }: { transport: Transport; updates: UpdateConfig }) {
  const commands = useMemo(() => make_commands(t), [t]);
  const [status, setStatus] = useFollowStatus(t, commands);
  const [view, setView] = useState<View>("main");
  const [settings_height, setSettingsHeight] = useState<number | null>(null);
  const fit = usePageFit(commands, view === "settings" ? settings_height : null);
  const container = fit.container;
  useFocusOnViewChange(view, container);

  const [update_state, setUpdateState] = useState<UpdateState>({ step: "idle" });
  const controller = useMemo(() => new UpdateController(update_bridge(t), setUpdateState), [t]);
  const check_updates = updates.enabled && status ? status.settings.checkUpdates : null;
  useEffect(() => controller.decide_auto_check(check_updates), [controller, check_updates]);

  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      if (view === "main") commands.hide_popup();
      else setView("main");
    };
    window.addEventListener("keydown", on_key);
    return () => window.removeEventListener("keydown", on_key);
  }, [view, commands]);

  // The settings view keeps the height the main view asks for, not the one its window has just now: a window
  // that the screen keeps short, or that has not yet grown to the main view, is no measure of the view.
  const open_settings = useCallback(() => {
    if (container.current) setSettingsHeight(wanted_height(container.current));
    setView("settings");
  }, [container]);
  const back = useCallback(() => setView("main"), []);
  const open_connections = useCallback(() => setView("connections"), []);

  const fixed = fit.held ?? (view === "settings" ? settings_height : null);
  return (
    <CommandsContext.Provider value={commands}>
      <PaneObserver.Provider value={fit.observer}>
        <div class="popup" ref={container} style={fixed === null ? undefined : { height: `${fixed}px` }}>
          {!status ? (
            <div class="empty">Loading…</div>
          ) : view === "settings" ? (
            <SettingsView
              status={status}
              onStatus={setStatus}
              onBack={back}
              update={{ ...controller.handle(), state: update_state }}
              updatesEnabled={updates.enabled}
              downloadPage={updates.download_page}
            />
          ) : view === "connections" ? (
            <ConnectionsView status={status} onBack={back} />
          ) : (
            <MainView
              status={status}
              onStatus={setStatus}
              onSettings={open_settings}
              onConnections={open_connections}
              update={update_state}
            />
          )}
        </div>
      </PaneObserver.Provider>
    </CommandsContext.Provider>
  );
}
