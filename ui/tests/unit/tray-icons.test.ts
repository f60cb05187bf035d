// The tray's pictures as a panel shows them: drawn over light panels (Xfce's default, a white one) and dark
// ones (tint2's in the real-window tests, KDE's Breeze, black), each must stand out at least 3:1, and "on" and
// "off" must differ by more than lightness.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { inflateSync } from "node:zlib";
// @ts-expect-error: a plain script of the build, without types
import { make_icons } from "../../scripts/make-icons.mjs";

interface Picture {
  width: number;
  height: number;
  rgba: Uint8Array;
}

// An 8-bit RGBA, non-interlaced PNG (what rsvg-convert writes).
function decode_png(file: Buffer): Picture {
  let offset = 8;
  let width = 0;
  let height = 0;
  const data: Buffer[] = [];
  while (offset < file.length) {
    const length = file.readUInt32BE(offset);
    const type = file.toString("latin1", offset + 4, offset + 8);
    const body = file.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.deepEqual([body[8], body[9], body[12]], [8, 6, 0], "8-bit RGBA, not interlaced");
    }
    if (type === "IDAT") data.push(body);
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * 4;
  const rgba = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const byte = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? rgba[y * stride + x - 4] : 0;
      const b = y > 0 ? rgba[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? rgba[(y - 1) * stride + x - 4] : 0;
      const p = a + b - c;
      const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const predicted = [0, a, b, (a + b) >> 1, paeth][filter];
      rgba[y * stride + x] = (byte + predicted) & 0xff;
    }
  }
  return { width, height, rgba };
}

const linear = (v: number) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
const luminance = ([r, g, b]: number[]) => 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
const contrast = (x: number, y: number) => (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
const hex = (text: string) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16) / 255);

// The picture's pixels that are (nearly) fully opaque, drawn over `panel`, and which of them lie on the
// outline of its shape (next to one that is not: the edge that anti-aliasing softens is left out).
function over(picture: Picture, panel: number[]) {
  const { width, height, rgba } = picture;
  const solid = (x: number, y: number) =>
    x >= 0 && y >= 0 && x < width && y < height && rgba[(y * width + x) * 4 + 3] >= 230;
  const pixels: { color: number[]; edge: boolean }[] = [];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (!solid(x, y)) continue;
      const i = (y * width + x) * 4;
      const alpha = rgba[i + 3] / 255;
      const color = [0, 1, 2].map((k) => (rgba[i + k] / 255) * alpha + panel[k] * (1 - alpha));
      const edge = !solid(x - 1, y) || !solid(x + 1, y) || !solid(x, y - 1) || !solid(x, y + 1);
      pixels.push({ color, edge });
    }
  }
  return pixels;
}

const chroma = (color: number[]) => Math.max(...color) - Math.min(...color);

test("the tray's pictures read on light and dark panels, and on and off differ in shape and colour", () => {
  const out = mkdtempSync(join(tmpdir(), "bm-tray-icons-"));
  try {
    make_icons(out);
    const pictures = Object.fromEntries(
      ["tray-on", "tray-off"].map((name) => [name, decode_png(readFileSync(join(out, `${name}.png`)))]),
    );
    for (const panel_text of ["#f6f5f4", "#ffffff", "#2b3036", "#31363b", "#000000"]) {
      const panel = hex(panel_text);
      for (const [name, picture] of Object.entries(pictures)) {
        const pixels = over(picture, panel);
        const standing = (list: typeof pixels) =>
          list.filter((p) => contrast(luminance(p.color), luminance(panel)) >= 3).length / list.length;
        const outline = pixels.filter((p) => p.edge);
        // The shape's outline is what tells it from the panel; inner details may be lighter or darker.
        assert.ok(standing(outline) >= 0.9, `${name} on ${panel_text}: outline ${standing(outline)}`);
        assert.ok(standing(pixels) >= 0.6, `${name} on ${panel_text}: ${standing(pixels)} of its pixels`);
      }
    }
    // Told apart by more than lightness: "on" is coloured and "off" is not, and "off" is hollow.
    const white = hex("#ffffff");
    const on = over(pictures["tray-on"], white);
    const off = over(pictures["tray-off"], white);
    const mean_chroma = (list: typeof on) => list.reduce((sum, p) => sum + chroma(p.color), 0) / list.length;
    assert.ok(mean_chroma(on) >= 0.25, `on's colour ${mean_chroma(on)}`);
    assert.ok(mean_chroma(off) <= 0.05, `off's colour ${mean_chroma(off)}`);
    assert.ok(off.length <= 0.75 * on.length, `off covers ${off.length} pixels, on ${on.length}`);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
