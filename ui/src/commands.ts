// The program's commands as the page calls them; each changing command answers with a fresh status.
import type { Transport } from "./transport";
import type { Connection, OptionChange, Status } from "./types";

export interface Commands {
  get_status(): Promise<Status>;
  list_connections(): Promise<Connection[]>;
  set_enabled(enabled: boolean): Promise<Status>;
  set_link_enabled(id: string, enabled: boolean): Promise<Status>;
  set_link_weight(id: string, weight: number): Promise<Status>;
  set_option(change: OptionChange): Promise<Status>;
  fit_popup(height: number): void;
  hide_popup(): void;
}

export function commands(t: Transport): Commands {
  const call = <T,>(name: string, args?: Record<string, unknown>) => t.invoke(name, args) as Promise<T>;
  // Neither waited for nor reported: the shell clamps the height, and a failed hide leaves the window shown.
  const send = (name: string, args?: Record<string, unknown>) => void t.invoke(name, args).catch(() => {});
  return {
    get_status: () => call<Status>("get_status"),
    list_connections: () => call<Connection[]>("list_connections"),
    set_enabled: (enabled) => call<Status>("set_enabled", { enabled }),
    set_link_enabled: (id, enabled) => call<Status>("set_link_enabled", { id, enabled }),
    set_link_weight: (id, weight) => call<Status>("set_link_weight", { id, weight }),
    set_option: (change) => call<Status>("set_option", { change }),
    fit_popup: (height) => send("fit_popup", { height }),
    hide_popup: () => send("hide_popup"),
  };
}
