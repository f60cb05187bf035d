// The settings row that shows the update controller's step and offers what applies to it.
import { platform_name } from "../main-rules";
import type { Status } from "../types";
import type { UpdateHandle, UpdateState } from "./controller";
import { UPDATE_ERROR_TITLES, update_error_message } from "./errors";
import { progress_text } from "./progress";

function UpdateText(props: { title: string; description?: string }) {
  return (
    <div class="setting-text" role="status">
      <div class="setting-label">{props.title}</div>
      {props.description ? <div class="setting-desc">{props.description}</div> : null}
    </div>
  );
}

export function UpdateRow({
  status,
  update,
  downloadPage,
}: {
  status: Status;
  update: UpdateHandle;
  downloadPage: string | null;
}) {
  const state = update.state;
  const version = status.version;
  switch (state.step) {
    case "idle":
    case "checking":
    case "upToDate": {
      const [title, description, button] =
        state.step === "idle"
          ? [`Brindlemoor ${version}`, "Look for a newer version. Nothing is installed until you say so.", "Check"]
          : state.step === "checking"
            ? ["Checking for updates…", `You have Brindlemoor ${version}.`, "Check"]
            : ["You're up to date", `Brindlemoor ${version} is the newest version.`, "Check again"];
      return (
        <div class="setting-row" aria-busy={state.step === "checking"}>
          <UpdateText title={title} description={description} />
          <button
            type="button"
            class="secondary-button"
            disabled={state.step === "checking"}
            onClick={update.check}
          >
            {button}
          </button>
        </div>
      );
    }
    case "available":
      return (
        <div class="setting-row stacked">
          <UpdateText
            title={`Brindlemoor ${state.version} is available`}
            description={
              `You have ${version}. Installing downloads it, checks its signature, replaces this version and ` +
              `restarts Brindlemoor. ${platform_name(status.platform)} may ask for administrator permission.`
            }
          />
          {state.notes ? (
            <div class="update-notes" tabIndex={0} aria-label={`What's new in ${state.version}`}>
              {state.notes}
            </div>
          ) : null}
          <div class="update-actions">
            <button type="button" class="primary-button small" onClick={update.install}>
              Install and restart
            </button>
            <button type="button" class="secondary-button" onClick={update.dismiss}>
              Not now
            </button>
          </div>
        </div>
      );
    case "downloading":
    case "installing":
      return (
        <div class="setting-row stacked" aria-busy={true}>
          <UpdateText
            title={
              state.step === "downloading"
                ? `Downloading Brindlemoor ${state.version}…`
                : "Checking the signature and installing…"
            }
          />
          <UpdateProgress state={state} />
        </div>
      );
    case "restarting":
      return (
        <div class="setting-row" aria-busy={true}>
          <UpdateText title={`Brindlemoor ${state.version} is installed`} description="Restarting Brindlemoor…" />
        </div>
      );
    case "error":
      return (
        <div class="setting-row stacked">
          <div class="setting-text" role="alert">
            <div class="update-error-head">
              <div class="dot" style={{ background: "var(--warn)" }} />
              <div class="setting-label">{UPDATE_ERROR_TITLES[state.during]}</div>
            </div>
            <div class="setting-desc">{update_error_message(state)}</div>
            {state.during !== "restart" ? (
              <div class="setting-desc">{`You can also download Brindlemoor yourself from ${downloadPage ?? ""}.`}</div>
            ) : null}
          </div>
          <div class="update-actions">
            {state.during === "restart" ? (
              <button type="button" class="primary-button small" onClick={update.restart}>
                Restart now
              </button>
            ) : (
              <button type="button" class="secondary-button" onClick={update.check}>
                Try again
              </button>
            )}
          </div>
        </div>
      );
  }
}

function UpdateProgress({ state }: { state: Extract<UpdateState, { step: "downloading" | "installing" }> }) {
  const { percent, text } = progress_text(state);
  return (
    <>
      <div
        class={percent === null ? "progress indeterminate" : "progress"}
        role="progressbar"
        aria-label="Update progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent ?? undefined}
        aria-valuetext={text}
      >
        <div class="progress-fill" style={percent === null ? undefined : { width: `${percent}%` }} />
      </div>
      <div class="setting-desc">{text}</div>
    </>
  );
}
