// One update at a time: check, install, restart or dismiss, with every failure sorted into a class.
import type { UpdateBridge, UpdateOffer } from "./bridge";
import { classify_update_error, type UpdateFailure, type UpdateOperation } from "./errors";

export type UpdateState =
  | { step: "idle" }
  | { step: "checking" }
  | { step: "available"; version: string; notes: string | null }
  | { step: "upToDate" }
  | { step: "downloading"; version: string; downloaded: number; total: number | null }
  | { step: "installing"; version: string }
  | { step: "restarting"; version: string }
  | { step: "error"; during: UpdateOperation; failure: UpdateFailure; detail: string };

const BUSY = new Set<UpdateState["step"]>(["checking", "downloading", "installing", "restarting"]);

export function is_busy(state: UpdateState): boolean {
  return BUSY.has(state.step);
}

export interface UpdateHandle {
  state: UpdateState;
  check(): void;
  install(): void;
  dismiss(): void;
  restart(): void;
}

export class UpdateController {
  private current: UpdateState = { step: "idle" };
  private found: UpdateOffer | null = null;
  private installed: string | null = null;
  private auto_check_decided = false;

  constructor(
    private readonly bridge: UpdateBridge,
    private readonly on_change: (state: UpdateState) => void = () => {},
  ) {}

  get state(): UpdateState {
    return this.current;
  }

  handle(): UpdateHandle {
    return {
      state: this.current,
      check: () => void this.check(),
      install: () => void this.install(),
      dismiss: () => void this.dismiss(),
      restart: () => void this.restart(),
    };
  }

  // The start-up check is decided by the first known "checkUpdates" value; later values change nothing.
  decide_auto_check(check_updates: boolean | null): void {
    if (check_updates === null || this.auto_check_decided) return;
    this.auto_check_decided = true;
    if (check_updates) void this.check(true);
  }

  async check(quiet = false): Promise<void> {
    if (is_busy(this.current)) return;
    this.set({ step: "checking" });
    let offer: UpdateOffer | null;
    try {
      offer = await this.bridge.check();
    } catch (error) {
      this.set(quiet ? { step: "idle" } : { step: "error", during: "check", ...classify_update_error(error) });
      return;
    }
    await this.release_offer();
    this.found = offer;
    if (offer) this.set({ step: "available", version: offer.version, notes: offer.notes });
    else this.set(quiet ? { step: "idle" } : { step: "upToDate" });
  }

  async install(): Promise<void> {
    const offer = this.found;
    if (!offer || this.current.step !== "available") return;
    const version = offer.version;
    this.set({ step: "downloading", version, downloaded: 0, total: null });
    try {
      await offer.install((report) =>
        this.set(
          report.finished
            ? { step: "installing", version }
            : { step: "downloading", version, downloaded: report.downloaded, total: report.total },
        ),
      );
    } catch (error) {
      await this.release_offer();
      this.set({ step: "error", during: "install", ...classify_update_error(error) });
      return;
    }
    this.found = null;
    this.installed = version;
    await this.restart();
  }

  async restart(): Promise<void> {
    if (this.installed === null) return;
    this.set({ step: "restarting", version: this.installed });
    try {
      await this.bridge.restart();
    } catch (error) {
      this.set({ step: "error", during: "restart", ...classify_update_error(error) });
    }
  }

  async dismiss(): Promise<void> {
    if (this.current.step !== "available") return;
    await this.release_offer();
    this.set({ step: "idle" });
  }

  private async release_offer(): Promise<void> {
    const offer = this.found;
    this.found = null;
    if (offer) await offer.dismiss().catch(() => {});
  }

  private set(state: UpdateState): void {
    this.current = state;
    this.on_change(state);
  }
}
