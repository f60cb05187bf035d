// Outline glyphs on a 24-unit square: 2-unit strokes in the current text colour, round ends and joins, no fill.
import type { ComponentChildren } from "preact";
import type { LinkKind } from "./types";

export type GlyphName =
  | "minus"
  | "chevronLeft"
  | "chevronRight"
  | "activity"
  | "list"
  | "gear"
  | "upCircle"
  | "shield"
  | "gauge"
  | "arrowUp"
  | "wifi"
  | "ethernet"
  | "phone"
  | "network";

const DRAWINGS: Record<GlyphName, ComponentChildren> = {
  minus: <path d="M5 12H19" />,
  chevronLeft: <path d="M15 18L9 12L15 6" />,
  chevronRight: <path d="M9 6L15 12L9 18" />,
  activity: <path d="M2 12H6L9 5L14 19L17 12H22" />,
  list: <path d="M9 6H20M9 12H20M9 18H20M4 6H4.5M4 12H4.5M4 18H4.5" />,
  gear: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2.5V5.5M12 18.5V21.5M2.5 12H5.5M18.5 12H21.5M5.3 5.3L7.4 7.4M16.6 16.6L18.7 18.7M5.3 18.7L7.4 16.6M16.6 7.4L18.7 5.3" />
      <circle cx="12" cy="12" r="6.5" />
    </>
  ),
  upCircle: (
    <>
      <circle cx="12" cy="12" r="9.5" />
      <path d="M12 16.5V7.5M8 11.5L12 7.5L16 11.5" />
    </>
  ),
  shield: <path d="M12 2.5L19.5 5.5V11.5C19.5 16 16.5 19.5 12 21.5C7.5 19.5 4.5 16 4.5 11.5V5.5ZM8.5 12L11 14.5L15.5 10" />,
  gauge: <path d="M4.2 18.5A9.5 9.5 0 1 1 19.8 18.5M12 14L15.5 9.5" />,
  arrowUp: <path d="M12 20V4M6 10L12 4L18 10" />,
  wifi: <path d="M2 9A15 15 0 0 1 22 9M5.5 12.5A10 10 0 0 1 18.5 12.5M9 16A5 5 0 0 1 15 16M12 19.5H12.01" />,
  ethernet: <path d="M4 4H20V16H16V20H8V16H4ZM9 8.5V11M12 8.5V11M15 8.5V11" />,
  phone: <path d="M7 2.5H17A1.5 1.5 0 0 1 18.5 4V20A1.5 1.5 0 0 1 17 21.5H7A1.5 1.5 0 0 1 5.5 20V4A1.5 1.5 0 0 1 7 2.5ZM11 18H13" />,
  network: <path d="M9 2.5H15V8.5H9ZM2.5 15.5H8.5V21.5H2.5ZM15.5 15.5H21.5V21.5H15.5ZM12 8.5V12M5.5 15.5V12H18.5V15.5" />,
};

export function Glyph({ name, size = 16, color }: { name: GlyphName; size?: number; color?: string }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      style={color ? { color } : undefined}
    >
      {DRAWINGS[name]}
    </svg>
  );
}

// Every kind's picture; phones and cellular modems share one.
const KIND_GLYPHS: Record<LinkKind, GlyphName> = {
  wifi: "wifi",
  ethernet: "ethernet",
  phone: "phone",
  cellular: "phone",
  other: "network",
};

// Any text: a word this page does not know (from a newer program) gets the plain network picture.
export function kind_glyph(kind: string): GlyphName {
  return Object.hasOwn(KIND_GLYPHS, kind) ? KIND_GLYPHS[kind as LinkKind] : "network";
}
