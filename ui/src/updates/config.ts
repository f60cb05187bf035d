// Whether this build offers updates: only when its configuration names a release feed and a public key.

export interface UpdaterSettings {
  endpoints?: unknown;
  pubkey?: unknown;
}

export interface UpdateConfig {
  feed: string | null;
  enabled: boolean;
  download_page: string | null;
}

export const CHECK_TIMEOUT_MS = 30000;
export const DOWNLOAD_TIMEOUT_MS = 600000;

const RELEASE_SUFFIX = "/latest/download/latest.json";

export function read_update_config(config: { plugins?: { updater?: UpdaterSettings } }): UpdateConfig {
  const updater = config.plugins?.updater ?? {};
  const endpoints = Array.isArray(updater.endpoints) ? updater.endpoints : [];
  const feed = typeof endpoints[0] === "string" ? endpoints[0] : null;
  const pubkey = typeof updater.pubkey === "string" ? updater.pubkey : "";
  return {
    feed,
    enabled: !!feed && pubkey.length > 0,
    download_page: feed === null ? null : feed.endsWith(RELEASE_SUFFIX) ? feed.slice(0, -RELEASE_SUFFIX.length) : feed,
  };
}
