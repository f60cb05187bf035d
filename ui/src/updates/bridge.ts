// The page's adapter over the shell's updater and restart: time limits, progress reports, and stopping the
// engine before the installer takes over.
import type { Transport } from "../transport";
import { CHECK_TIMEOUT_MS, DOWNLOAD_TIMEOUT_MS } from "./config";

export interface Progress {
  downloaded: number;
  total: number | null;
  finished: boolean;
}

export interface UpdateOffer {
  version: string;
  notes: string | null;
  install(progress: (report: Progress) => void): Promise<void>;
  dismiss(): Promise<void>;
}

export interface UpdateBridge {
  check(): Promise<UpdateOffer | null>;
  restart(): Promise<void>;
}

interface UpdateDescriptor {
  rid: number;
  version: string;
  body?: string | null;
}

type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

let download_channels = 0;

function trimmed_notes(body: string | null | undefined): string | null {
  const notes = (body ?? "").trim();
  return notes.length ? notes : null;
}

function make_offer(t: Transport, update: UpdateDescriptor): UpdateOffer {
  let bytes_rid: number | null = null;
  const close = (rid: number) => t.invoke("plugin:resources|close", { rid });
  return {
    version: update.version,
    notes: trimmed_notes(update.body),
    async install(progress) {
      let downloaded = 0;
      let total: number | null = null;
      const channel = `update-download-${++download_channels}`;
      const unlisten = await t.listen(channel, (payload) => {
        const e = payload as DownloadEvent;
        if (e.event === "Started") total = e.data.contentLength ?? null;
        else if (e.event === "Progress") downloaded += e.data.chunkLength;
        progress({ downloaded, total, finished: e.event === "Finished" });
      });
      try {
        bytes_rid = (await t.invoke("plugin:updater|download", {
          onEvent: channel,
          rid: update.rid,
          timeout: DOWNLOAD_TIMEOUT_MS,
        })) as number;
      } finally {
        unlisten();
      }
      await t.invoke("prepare_update_install");
      await t.invoke("plugin:updater|install", { updateRid: update.rid, bytesRid: bytes_rid });
      bytes_rid = null;
    },
    async dismiss() {
      if (bytes_rid !== null) {
        const rid = bytes_rid;
        bytes_rid = null;
        await close(rid);
      }
      await close(update.rid);
    },
  };
}

export function update_bridge(t: Transport): UpdateBridge {
  return {
    async check() {
      const update = (await t.invoke("plugin:updater|check", { timeout: CHECK_TIMEOUT_MS })) as UpdateDescriptor | null;
      return update ? make_offer(t, update) : null;
    },
    async restart() {
      await t.invoke("plugin:process|restart");
    },
  };
}
