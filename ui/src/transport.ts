// The page's only way to the program: the shell injects this object before any page script runs.
//
//   window.__BRINDLEMOOR__ = {
//     invoke(name, args) -> Promise   resolves with the command's JSON reply, rejects with its error text
//     listen(event, callback) -> unlisten function, or a Promise of one
//     status_at_load               the program's status when the page was made, or null / absent
//   }
//
// Events the page listens to: "status" (payload: a Status), "focus" (no payload; once per showing of the
// window) and, during an update download, the event named by the "onEvent" argument of
// "plugin:updater|download" (payload: one download event).

export type Unlisten = () => void;

export interface Transport {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  // A status the program handed over with the page, so that the first picture needs no call; the page still
  // asks for a fresh one at once.
  status_at_load?: unknown;
}

declare global {
  interface Window {
    __BRINDLEMOOR__?: Transport;
  }
}

// Outside the program's window (a plain browser tab) nothing answers: calls fail and no event comes.
const detached: Transport = {
  invoke: (name) => Promise.reject(new Error(`${name} is not available outside Brindlemoor`)),
  listen: () => () => {},
};

export function transport(): Transport {
  return window.__BRINDLEMOOR__ ?? detached;
}
