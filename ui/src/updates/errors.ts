// Update failures sorted into classes, and the plain words shown for each.
import { capitalize_first, failure_detail } from "../format";

export type UpdateFailure = "signature" | "noRelease" | "permission" | "network" | "other";
export type UpdateOperation = "check" | "install" | "restart";

const CLASSES: readonly [UpdateFailure, RegExp][] = [
  ["signature", /signature|minisign|signed for version|base64/i],
  ["noRelease", /platform .* was not found|fallback platforms|valid release JSON/i],
  ["permission", /permission denied|operation not permitted|access is denied|read-only|authentication failed|cancel/i],
  ["network", /request|connect|dns|timed? ?out|network|offline|fetch|status code|tls|certificate/i],
];

export function classify_update_error(error: unknown): { failure: UpdateFailure; detail: string } {
  const detail = failure_detail(error);
  const match = CLASSES.find(([, pattern]) => pattern.test(detail));
  return { failure: match ? match[0] : "other", detail };
}

export const UPDATE_ERROR_TITLES: Record<UpdateOperation, string> = {
  check: "Couldn't check for updates",
  install: "Couldn't install the update",
  restart: "Couldn't restart Brindlemoor",
};

export function update_error_message(error: { during: UpdateOperation; failure: UpdateFailure; detail: string }): string {
  if (error.during === "restart")
    return "The update is installed. Quit Brindlemoor from its tray icon and open it again to finish.";
  switch (error.failure) {
    case "signature":
      return "The download didn't pass the security check, so nothing was installed. Try again later.";
    case "noRelease":
      return "There's no update for this PC yet. Try again later.";
    case "permission":
      return "Brindlemoor couldn't replace itself. Allow the administrator prompt, then try again.";
    case "network":
      return error.during === "check"
        ? "Couldn't reach the update server. Check that you're online, then try again."
        : "The download stopped before it finished, so nothing was installed. Try again.";
    default: {
      const detail = capitalize_first(error.detail);
      return `Something went wrong: ${detail.endsWith(".") ? detail : `${detail}.`}`;
    }
  }
}

export function update_percent(downloaded: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.floor(Math.min(100, (downloaded / total) * 100));
}
