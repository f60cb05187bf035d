// Every text of every view, in each of its states: heard by screen readers in WebKitGTK (no text in a <span>
// that is a flex or grid item, which that engine leaves out of the accessibility tree) and readable, at
// least 4.5:1 against what it stands on, over the window's own base colour.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { Page } from "playwright-core";
import type { Status } from "../../src/types";
import { make_connection, make_link, make_status, on_status } from "../fixtures/status";
import { PopupPage, share_browser, share_server } from "./harness";

const shared = share_browser();
const updates = share_server("updates");

// What the window paints under the page: the popup's base colour (the shell gives the web view that
// background, there being no backdrop material on the desktops it runs on).
const BACKDROP: [number, number, number] = [0x2b, 0x2b, 0x2b];
const MINIMUM = 4.5;

interface Finding {
  text: string;
  ratio: number;
  color: string;
  background: string;
}

// In the page: each shown text's colour and the colour behind it as seen on screen (backgrounds and opacity
// of every element from the root down composited over the backdrop), and the contrast ratio of the two.
function contrasts(backdrop: [number, number, number]): Finding[] {
  type Rgba = [number, number, number, number];
  const parse = (css: string): Rgba => {
    const rgb = css.match(/^rgba?\(([^)]*)\)$/);
    if (rgb) {
      const [r, g, b, a] = rgb[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a ?? 1];
    }
    const srgb = css.match(/^color\(srgb ([^)]*)\)$/);
    if (srgb) {
      const [r, g, b, a] = srgb[1].split(/[ /]+/).filter(Boolean).map(Number);
      return [r * 255, g * 255, b * 255, a ?? 1];
    }
    throw new Error(`a colour this test cannot read: ${css}`);
  };
  const over = (top: Rgba, under: number[]): number[] => under.map((u, i) => top[i] * top[3] + u * (1 - top[3]));
  const mix = (a: number[], b: number[], t: number) => a.map((x, i) => x * t + b[i] * (1 - t));
  const luminance = (c: number[]) => {
    const [r, g, b] = c.map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a: number[], b: number[]) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  // The text's colour and its background, seen through the elements from `i` on, over `behind`.
  const seen = (chain: Element[], i: number, behind: number[]): [number[], number[]] => {
    const style = getComputedStyle(chain[i]);
    const ground = over(parse(style.backgroundColor), behind);
    let [text, back] =
      i === chain.length - 1 ? [over(parse(style.color), ground), ground] : seen(chain, i + 1, ground);
    const opacity = Number(style.opacity);
    if (opacity < 1) [text, back] = [mix(text, behind, opacity), mix(back, behind, opacity)];
    return [text, back];
  };
  const found: Finding[] = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent?.trim();
    const parent = node.parentElement;
    if (!text || !parent) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const box = range.getBoundingClientRect();
    // Not on screen, or for screen readers only; a disabled control's text needs no contrast.
    if (box.width <= 1 || box.height <= 1 || parent.closest("[disabled]")) continue;
    if (getComputedStyle(parent).visibility === "hidden") continue;
    const chain: Element[] = [];
    for (let e: Element | null = parent; e; e = e.parentElement) chain.unshift(e);
    const [color, background] = seen(chain, 0, backdrop);
    const css = (c: number[]) => `rgb(${c.map((v) => Math.round(v)).join(", ")})`;
    found.push({ text, ratio: ratio(color, background), color: css(color), background: css(background) });
  }
  return found;
}

// Elements that WebKitGTK's accessibility tree would leave out: <span>s laid out as flex or grid items.
function hidden_from_screen_readers(): string[] {
  return [...document.querySelectorAll("span")]
    .filter((span) => {
      const display = span.parentElement ? getComputedStyle(span.parentElement).display : "";
      return /flex|grid/.test(display) && getComputedStyle(span).position !== "absolute";
    })
    .map((span) => `${span.parentElement!.className} > span.${span.className}: "${span.textContent}"`);
}

async function check(page: Page, state: string) {
  // The test's own compiler names inner functions through a helper that the page does not have.
  await page.evaluate("globalThis.__name ??= (f) => f");
  assert.deepEqual(await page.evaluate(hidden_from_screen_readers), [], `${state}: every text reaches the tree`);
  const findings = await page.evaluate(contrasts, BACKDROP);
  assert.ok(findings.length > 0, `${state}: texts were found`);
  const low = findings.filter((f) => f.ratio < MINIMUM);
  assert.deepEqual(
    low.map((f) => `"${f.text}" ${f.ratio.toFixed(2)}:1 (${f.color} on ${f.background})`),
    [],
    `${state}: texts below ${MINIMUM}:1`,
  );
}

async function each_state(url: string, status: Status, state: string, go?: (p: PopupPage) => Promise<void>, replies = {}) {
  const p = await PopupPage.open(shared.browser, url, { get_status: { value: status }, ...replies }, { reducedMotion: true });
  await p.page.locator(".footer, .header.sub").first().waitFor();
  if (go) await go(p);
  await check(p.page, state);
  await p.close();
}

test("every text is in the accessibility tree and readable, in every view", async () => {
  const unavailable = make_status({
    error: "Couldn't turn on: adding a route failed: the adapter is gone",
    links: [
      ...make_status().links,
      make_link({ id: "eth1", name: "USB Ethernet", present: false }),
      make_link({ id: "wwan0", name: "Modem", kind: "cellular", present: false }),
    ],
  });
  await each_state(shared.url, unavailable, "off, with an error and unavailable networks");
  await each_state(shared.url, on_status(), "on");
  const idle = on_status().links.map((l, i) => (i === 1 ? { ...l, enabled: false } : l));
  await each_state(shared.url, on_status({ links: idle, settings: { ...on_status().settings, adaptive: true } }), "on, a network unused");
  await each_state(shared.url, make_status({ links: [] }), "no networks");
  await each_state(shared.url, make_status(), "a row pointed at", async (p) => {
    await p.page.locator(".network-row").first().hover();
  });
  const rows = [
    make_connection({ id: 1, app: "firefox", host: "example.org", linkId: "eth0", linkName: "Ethernet" }),
    make_connection({ id: 2, app: null, proto: "udp", host: null, linkId: null, linkName: null, rxRate: 0, txRate: 0 }),
  ];
  await each_state(
    shared.url,
    on_status(),
    "connections",
    async (p) => {
      await p.page.getByRole("button", { name: "Connections" }).click();
      await p.page.getByText("2 open").waitFor();
    },
    { list_connections: { value: rows } },
  );
  await each_state(shared.url, make_status(), "connections while off", async (p) => {
    await p.page.getByRole("button", { name: "Connections" }).click();
    await p.page.getByText("Turn on Brindlemoor to see").waitFor();
  });
  await each_state(shared.url, on_status(), "settings, the DNS row pointed at", async (p) => {
    await p.page.getByRole("button", { name: "Settings" }).click();
    await p.page.getByRole("button", { name: /DNS servers/ }).hover();
  });
  await each_state(
    shared.url,
    on_status(),
    "settings, DNS being edited with an error",
    async (p) => {
      await p.page.getByRole("button", { name: "Settings" }).click();
      await p.page.getByRole("button", { name: /DNS servers/ }).click();
      await p.page.getByRole("textbox", { name: "DNS servers" }).fill("dns.example");
      await p.page.keyboard.press("Enter");
      await p.page.getByText("Dns.example is not an IP address").waitFor();
    },
    { set_option: { error: "dns.example is not an IP address" } },
  );
  await each_state(updates.url, on_status(), "settings with updates", async (p) => {
    await p.page.getByRole("button", { name: "Settings" }).click();
    await p.page.getByText("Check for updates at start").waitFor();
  });
});
