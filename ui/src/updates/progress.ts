// What the progress bar of an update says while downloading and installing.
import { format_bytes_text } from "../format";
import type { UpdateState } from "./controller";
import { update_percent } from "./errors";

export function progress_text(state: Extract<UpdateState, { step: "downloading" | "installing" }>): {
  percent: number | null;
  text: string;
} {
  if (state.step === "installing") return { percent: null, text: "Only a download signed by Brindlemoor is installed." };
  const percent = update_percent(state.downloaded, state.total);
  const text =
    state.total !== null && state.total > 0
      ? `${percent}% · ${format_bytes_text(state.downloaded)} of ${format_bytes_text(state.total)}`
      : `${format_bytes_text(state.downloaded)} downloaded`;
  return { percent, text };
}

