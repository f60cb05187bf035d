// One colour per link in every view, chosen from its kind, with alternates for further links of a taken colour.
import type { LinkKind, LinkStatus } from "./types";

export const MUTED_COLOR = "var(--text-3)";
const ALTERNATES = ["var(--net-alt-1)", "var(--net-alt-2)", "var(--net-alt-3)", "var(--net-alt-4)"];

// Every kind's own colour; phones and cellular modems share one.
const KIND_COLORS: Record<LinkKind, string> = {
  wifi: "var(--net-wifi)",
  phone: "var(--net-phone)",
  cellular: "var(--net-phone)",
  ethernet: "var(--net-eth)",
  other: MUTED_COLOR,
};

// Any text: a word this page does not know (from a newer program) is shown muted.
export function kind_color(kind: string): string {
  return Object.hasOwn(KIND_COLORS, kind) ? KIND_COLORS[kind as LinkKind] : MUTED_COLOR;
}

const by_name = new Intl.Collator("en", { numeric: true });

export type LinkColors = Map<string, string>;

export function link_colors(links: readonly Pick<LinkStatus, "id" | "name" | "kind">[]): LinkColors {
  const sorted = [...links].sort((a, b) => by_name.compare(a.name, b.name) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const taken = new Set<string>();
  const colors: LinkColors = new Map();
  let alternate = 0;
  for (const link of sorted) {
    const own = kind_color(link.kind);
    if (!taken.has(own)) {
      taken.add(own);
      colors.set(link.id, own);
    } else {
      colors.set(link.id, ALTERNATES[alternate % ALTERNATES.length]);
      alternate += 1;
    }
  }
  return colors;
}

export function color_of(colors: LinkColors, id: string | null | undefined): string {
  return (id != null && colors.get(id)) || MUTED_COLOR;
}
