// The records that the application core sends to the page and the change it accepts. The program's tests write
// samples of every record and every word it can send, and tests/records checks them against these types: the
// unions are closed, so a word the page does not know fails there, and the page's lookups by word are
// exhaustive tables that the compiler checks against them.

export type LinkKind = "ethernet" | "wifi" | "cellular" | "phone" | "other";

export type LinkHealth = "unknown" | "up" | "down";

export interface LinkStatus {
  id: string;
  name: string;
  description: string;
  kind: LinkKind;
  address: string | null;
  gateway: string | null;
  speedBps: number | null;
  latencyMs: number | null;
  health: LinkHealth;
  present: boolean;
  isDefault: boolean;
  enabled: boolean;
  weight: number;
  rxRate: number;
  txRate: number;
  share: number;
  connections: number;
}

export interface StatusSettings {
  adaptive: boolean;
  sticky: boolean;
  captureIpv6: boolean;
  dns: string[];
  startOnLogin: boolean;
  checkUpdates: boolean;
  hideUnavailable: boolean;
}

export interface Status {
  platform: string;
  version: string;
  on: boolean;
  busy: boolean;
  elevated: boolean;
  canElevate: boolean;
  error: string | null;
  ipv6: boolean;
  rxRate: number;
  txRate: number;
  connections: number;
  todayBytes: number;
  links: LinkStatus[];
  settings: StatusSettings;
}

export type ConnectionProto = "tcp" | "udp";

export interface Connection {
  id: number;
  proto: ConnectionProto;
  app: string | null;
  host: string | null;
  destination: string;
  linkId: string | null;
  linkName: string | null;
  rx: number;
  tx: number;
  rxRate: number;
  txRate: number;
  seconds: number;
}

export type SwitchKey = "adaptive" | "sticky" | "captureIpv6" | "startOnLogin" | "checkUpdates" | "hideUnavailable";

export type OptionChange = Partial<Record<SwitchKey, boolean>> & { dns?: string[] };
