// Draws the program's mark into every picture the window, the tray, the page and packaging need.
// Usage: node scripts/make-icons.mjs <output folder>
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const assets = join(dirname(fileURLToPath(import.meta.url)), "../src/assets");
const mark = join(assets, "ostrander-fields.svg");
// The tray's own pictures: the mark drawn to read on light and dark panels alike.
const tray_on = join(assets, "tray-on.svg");
const tray_off = join(assets, "tray-off.svg");
const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256];

function render(svg, size) {
  return execFileSync("rsvg-convert", ["--width", String(size), "--height", String(size), "--format", "png"], {
    input: svg,
    maxBuffer: 1 << 24,
  });
}

// An icon file whose images are stored as PNG, largest last.
function ico(pngs) {
  const header = Buffer.alloc(6 + 16 * pngs.length);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(pngs.length, 4);
  let offset = header.length;
  pngs.forEach(({ size, data }, i) => {
    const entry = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, entry);
    header.writeUInt8(size >= 256 ? 0 : size, entry + 1);
    header.writeUInt16LE(1, entry + 4);
    header.writeUInt16LE(32, entry + 6);
    header.writeUInt32LE(data.length, entry + 8);
    header.writeUInt32LE(offset, entry + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...pngs.map((p) => p.data)]);
}

export function make_icons(out) {
  const stamp = join(out, "icon.ico");
  try {
    const inputs = Math.max(...[mark, tray_on, tray_off, fileURLToPath(import.meta.url)].map((f) => statSync(f).mtimeMs));
    if (statSync(stamp).mtimeMs >= inputs) return;
  } catch {
    // not made yet
  }
  mkdirSync(out, { recursive: true });
  const svg = readFileSync(mark, "utf8");
  const pngs = ICON_SIZES.map((size) => ({ size, data: render(svg, size) }));
  for (const { size, data } of pngs) writeFileSync(join(out, `${size}x${size}.png`), data);
  // Too large for an icon file's directory, so only as a picture of its own (the hicolor theme's largest).
  writeFileSync(join(out, "512x512.png"), render(svg, 512));
  writeFileSync(join(out, "128x128@2x.png"), render(svg, 256));
  writeFileSync(join(out, "ostrander-fields.png"), render(svg, 64));
  writeFileSync(join(out, "tray-on.png"), render(readFileSync(tray_on, "utf8"), 32));
  writeFileSync(join(out, "tray-off.png"), render(readFileSync(tray_off, "utf8"), 32));
  writeFileSync(stamp, ico(pngs));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (!process.argv[2]) {
    console.error("usage: make-icons.mjs <output folder>");
    process.exit(2);
  }
  make_icons(process.argv[2]);
}
