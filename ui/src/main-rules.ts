// What the main view shows, computed from one status.
import { count_label, format_bytes_text, format_rate_text } from "./format";
import type { LinkStatus, Status } from "./types";

export type Pending = "on" | "off" | null;

// The status names the platform it runs on; texts that speak of the operating system use that name.
export function platform_name(platform: string): string {
  switch (platform.toLowerCase()) {
    case "windows":
      return "Windows";
    case "linux":
      return "Linux";
    case "macos":
      return "macOS";
    default:
      return platform.length ? platform[0].toUpperCase() + platform.slice(1) : "Windows";
  }
}

export function links_in_use(links: readonly LinkStatus[]): LinkStatus[] {
  return links.filter((l) => l.present && l.enabled);
}

export function shown_links(status: Status): LinkStatus[] {
  return status.settings.hideUnavailable ? status.links.filter((l) => l.present) : status.links;
}

export interface StatusLine {
  text: string;
  dot: string;
}

export function status_line(status: Status, pending: Pending): StatusLine {
  const direction: Pending = pending ?? (status.busy ? (status.on ? "off" : "on") : null);
  if (direction === "on") return { text: "Turning on…", dot: "var(--text-3)" };
  if (direction === "off") return { text: "Turning off…", dot: "var(--text-3)" };
  const error = !!status.error;
  if (status.on) {
    const n = links_in_use(status.links).length;
    const text = n === 1 ? "On · using 1 network" : `Combining ${n} networks`;
    return { text, dot: error ? "var(--warn)" : "var(--ok)" };
  }
  const default_link = status.links.find((l) => l.isDefault);
  const text = default_link ? `Off · ${platform_name(status.platform)} is using ${default_link.name} only` : "Off";
  return { text, dot: error ? "var(--warn)" : "var(--text-3)" };
}

export function link_detail(link: LinkStatus): string {
  if (!link.present) return link.kind === "ethernet" ? "Cable unplugged" : "Not connected";
  const parts: string[] = [];
  if (link.address) parts.push(link.address);
  if (link.health === "down") parts.push("No internet");
  else if (link.latencyMs != null) parts.push(`${link.latencyMs} ms`);
  return parts.join(" · ");
}

export interface NetworkRate {
  value: string;
  label: string;
  bar: boolean;
}

export function network_rate(link: LinkStatus, live: boolean): NetworkRate {
  if (!link.present) return { value: "—", label: "Not available", bar: false };
  if (live && link.enabled)
    return { value: format_rate_text(link.rxRate), label: `${link.share}% · ${link.connections} conn`, bar: true };
  if (live) return { value: "—", label: "Not used", bar: false };
  return {
    value: link.latencyMs != null ? `${link.latencyMs} ms` : "—",
    label: link.isDefault ? "Default route" : "Ready",
    bar: false,
  };
}

export function footer_info(status: Status): string {
  if (status.on)
    return `${count_label(status.connections, "connection")} · ${format_bytes_text(status.todayBytes)} today`;
  return `${count_label(status.links.filter((l) => l.present).length, "network")} ready`;
}

export function empty_networks_text(status: Status): string {
  return status.links.length === 0 ? "No networks found." : "No networks are connected.";
}

export interface Segment {
  length: number;
  start: number;
}

export const RING = { size: 120, radius: 54.6, stroke: 10.8, gap: 4 } as const;
export const RING_CIRCUMFERENCE = 2 * Math.PI * RING.radius;

export function ring_segments(shares: readonly number[], circumference: number, gap: number): Segment[] {
  const visible = shares.filter((s) => s > 0).length;
  const gaps = visible > 1;
  const usable = circumference - (gaps ? visible * gap : 0);
  let start = 0;
  return shares.map((share) => {
    if (share <= 0) return { length: 0, start };
    const segment = { length: (usable * share) / 100, start };
    start += segment.length + (gaps ? gap : 0);
    return segment;
  });
}

// The cubic ease-out of the ring's centre figure: p is the elapsed part of the animation, 0 to 1.
export function ease_out_cubic(p: number): number {
  return 1 - Math.pow(1 - Math.min(1, Math.max(0, p)), 3);
}
