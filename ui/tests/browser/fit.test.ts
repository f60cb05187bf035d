// The page in a window that the shell sizes after it: every view, in short windows and with the desktop's
// text at twice its size, keeps its header (and the switch) and its footer whole and in sight, overlaps
// nothing, and lets its middle scroll to the last control.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { Status } from "../../src/types";
import { make_connection, make_link, make_status, on_status } from "../fixtures/status";
import { PopupPage, share_browser, share_server, type Reply, type ShellWindow } from "./harness";

const shared = share_browser();
const updates = share_server("updates");

// In the page: what is wrong with the view as drawn in its window. The scrolled part is scrolled to its end
// first, so that its last control is checked where a user reaches it.
function faults(): string[] {
  const found: string[] = [];
  const height = innerHeight;
  const width = innerWidth;
  const name = (e: Element) => e.getAttribute("aria-label") ?? (e.textContent ?? "").trim().slice(0, 40);
  const popup = document.querySelector<HTMLElement>(".popup")!;
  const box = popup.getBoundingClientRect();
  if (box.top < 0 || box.bottom > height + 0.5) {
    found.push(`the page (${box.top}..${box.bottom}) is cut by its window (${height})`);
  }

  const panes = [...document.querySelectorAll<HTMLElement>(".scroll-pane")];
  const pane_of = (e: Element) => panes.find((p) => p.contains(e)) ?? null;
  for (const pane of panes) pane.scrollTop = pane.scrollHeight;
  const pane_boxes = new Map(panes.map((p) => [p, p.getBoundingClientRect()]));
  for (const [pane, r] of pane_boxes) {
    if (pane.scrollHeight > pane.clientHeight + 1 && r.height < 40) {
      found.push(`${pane.className} scrolls in a strip ${r.height} px high`);
    }
  }

  // Every drawn text and control: whole in sight (outside the scrolled part) or in its pane's box once
  // scrolled there (inside it); and what is drawn at its middle is itself.
  const items = [...popup.querySelectorAll<HTMLElement>("*")].filter((e) => {
    if (e.closest(".assistive, [aria-hidden=true]")) return false;
    const r = e.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    const control = e.matches("button, input, textarea, [role=switch], [role=progressbar]");
    const text = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim());
    return control || (text && !e.closest("button"));
  });
  const seen: { e: HTMLElement; r: DOMRect }[] = [];
  for (const e of items) {
    const pane = pane_of(e);
    if (pane) e.scrollIntoView({ block: "nearest" });
    const r = e.getBoundingClientRect();
    const frame = pane ? pane_boxes.get(pane)! : new DOMRect(0, 0, width, height);
    if (r.left < -0.5 || r.right > width + 0.5) found.push(`"${name(e)}" is cut at the side (${r.left}..${r.right})`);
    if (r.top < frame.top - 0.5 || r.bottom > frame.bottom + 0.5) {
      const by = pane ? pane.className : "the window";
      found.push(`"${name(e)}" (${r.top}..${r.bottom}) is cut by ${by} (${frame.top}..${frame.bottom})`);
      continue;
    }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(e.contains(hit) || hit.contains(e))) {
      found.push(`"${name(e)}" is covered by "${hit ? name(hit) : "nothing"}"`);
    }
    if (!pane) seen.push({ e, r });
  }
  // Texts outside the scrolled part never overlap one another.
  for (let i = 0; i < seen.length; i++) {
    for (let j = i + 1; j < seen.length; j++) {
      const [a, b] = [seen[i], seen[j]];
      if (a.e.contains(b.e) || b.e.contains(a.e)) continue;
      const x = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
      const y = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
      if (x > 1 && y > 1) found.push(`"${name(a.e)}" overlaps "${name(b.e)}"`);
    }
  }
  return found;
}

interface View {
  name: string;
  status: Status;
  updates?: boolean;
  replies?: Record<string, Reply>;
  // Opens the view and waits until it is drawn.
  go?: (p: PopupPage) => Promise<void>;
}

const OFFER = {
  rid: 11,
  version: "1.3.0",
  body: "Faster link probing.\nFixes the tray tooltip.\nLess memory while hidden.",
};
const six = Array.from({ length: 6 }, (_, i) =>
  make_link({ id: `eth${i}`, name: `Docking station Ethernet ${i + 1}`, rxRate: 1_000_000, share: 16, connections: 3 }),
);
const rows = Array.from({ length: 30 }, (_, i) =>
  make_connection({ id: i + 1, app: "firefox", host: `site-${i + 1}.example.org`, linkId: "eth0" }),
);
const open = (button: string, text: string) => async (p: PopupPage) => {
  await p.page.getByRole("button", { name: button }).click();
  await p.page.getByText(text, { exact: true }).first().waitFor();
};

const VIEWS: View[] = [
  { name: "main, one network", status: make_status({ links: [make_link({ isDefault: true })] }) },
  { name: "main, six networks on", status: on_status({ links: six }) },
  {
    name: "main, an error and an update offered",
    status: make_status({
      error: "couldn't turn on: adding a route failed: the adapter went away while the routes were being added",
      settings: { ...make_status().settings, checkUpdates: true },
    }),
    updates: true,
    replies: { "plugin:updater|check": { value: OFFER } },
    go: async (p) => void (await p.page.getByText("Brindlemoor 1.3.0 is available.").waitFor()),
  },
  { name: "main, no networks", status: make_status({ links: [] }) },
  {
    name: "connections",
    status: on_status(),
    replies: { list_connections: { value: rows } },
    go: open("Connections", "30 open"),
  },
  { name: "connections while off", status: make_status(), go: open("Connections", "Connections") },
  { name: "settings, six networks", status: on_status({ links: six }), go: open("Settings", "Adaptive weighting") },
  {
    name: "settings, an update offered",
    status: make_status(),
    updates: true,
    replies: { "plugin:updater|check": { value: OFFER } },
    go: async (p) => {
      await open("Settings", "Adaptive weighting")(p);
      await p.page.getByRole("button", { name: "Check" }).click();
      await p.page.getByText("Brindlemoor 1.3.0 is available", { exact: true }).waitFor();
    },
  },
  {
    name: "settings, a switch that failed",
    status: make_status(),
    replies: {
      set_option: { error: "the settings file could not be written: no space left on the device that holds it" },
    },
    go: async (p) => {
      await open("Settings", "Adaptive weighting")(p);
      await p.page.getByRole("switch", { name: "Keep sites on one network" }).click();
      await p.page.getByRole("alert").waitFor();
    },
  },
  {
    name: "settings, a failed DNS change",
    status: make_status(),
    replies: { set_option: { error: "dns.example is not an IP address" } },
    go: async (p) => {
      await open("Settings", "Adaptive weighting")(p);
      await p.page.getByRole("button", { name: /DNS servers/ }).click();
      await p.page.getByRole("textbox", { name: "DNS servers" }).fill("dns.example");
      await p.page.keyboard.press("Enter");
      await p.page.getByText("Dns.example is not an IP address").first().waitFor();
    },
  },
];

const WINDOWS: (ShellWindow & { label: string })[] = [
  { label: "480", screen: 480 },
  { label: "600", screen: 600 },
  { label: "480 at 200 %", screen: 480, zoom: 2 },
  { label: "600 at 200 %", screen: 600, zoom: 2 },
];

test("every view in short windows and with large text: header and footer whole, the middle scrolling", async () => {
  const problems: string[] = [];
  for (const w of WINDOWS) {
    for (const v of VIEWS) {
      const p = await PopupPage.open(
        shared.browser,
        (v.updates ? updates : shared).url,
        { get_status: { value: v.status }, ...v.replies },
        { window: w, reducedMotion: true },
      );
      await p.page.locator(".footer").waitFor();
      await p.settle();
      if (v.go) await v.go(p);
      // The pointer away from the page, as once a user has clicked and looks: the page follows its content.
      await p.page.mouse.move(180, 4000);
      await p.settle();
      const master = p.page.getByRole("switch", { name: "Brindlemoor", exact: true });
      if (v.name.startsWith("main")) {
        const r = await master.boundingBox();
        if (!r || r.y < 0) problems.push(`${w.label}, ${v.name}: the switch is not in sight`);
      }
      await p.page.evaluate("globalThis.__name ??= (f) => f");
      for (const f of await p.page.evaluate(faults)) problems.push(`${w.label}, ${v.name}: ${f}`);
      await p.screenshot(`window-${w.label}-${v.name}`.toLowerCase().replace(/[^0-9a-z]+/g, "-"));
      await p.close();
    }
  }
  assert.deepEqual(problems, []);
});

test("settings opened before the window has grown to the main view fill the window and scroll to the end", async () => {
  const p = await PopupPage.open(
    shared.browser,
    updates.url,
    { get_status: { hold: true } },
    { window: { screen: 470 }, reducedMotion: true },
  );
  await p.page.getByText("Loading…").waitFor();
  assert.equal(await p.settle(), 100, "the window closes around Loading…");
  await p.release("get_status", { value: make_status() });
  // Opened from the keyboard at once, before the shell has given the main view its height.
  await p.page.getByRole("button", { name: "Settings" }).focus();
  await p.page.keyboard.press("Enter");
  await p.page.getByText("Adaptive weighting").waitFor();
  assert.equal(await p.settle(), 470, "the window takes what the screen gives, as the main view would");

  const body = p.page.locator(".settings-body");
  const header = (await p.page.locator(".header.sub").boundingBox())!;
  const pane = (await body.boundingBox())!;
  const gap = pane.y - (header.y + header.height);
  assert.ok(gap >= 0 && gap <= 2, `the body starts under the header: ${JSON.stringify({ header, pane })}`);
  assert.equal(Math.round(pane.y + pane.height), 470, "the body reaches the window's bottom");
  await body.evaluate((el) => (el.scrollTop = el.scrollHeight));
  const last = (await p.page.getByRole("switch", { name: "Check for updates at start" }).boundingBox())!;
  assert.ok(last.y >= pane.y && last.y + last.height <= pane.y + pane.height, "its last control scrolls into sight");
  await p.close();
});
