// Runs the built page in Debian's Chromium against a fake transport that records every call and sends events.
import { createReadStream, existsSync, mkdirSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { cpus, loadavg } from "node:os";
import { extname, join, normalize } from "node:path";
import { after, before } from "node:test";
import { chromium, type Browser, type Page } from "playwright-core";
import type { Status } from "../../src/types";

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
};

// Serves one build folder on loopback, as the shell serves its embedded files.
export async function serve(dir: string): Promise<{ url: string; close: () => Promise<void> }> {
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    const file = join(dir, path === "/" ? "index.html" : path);
    if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}

export function page_dist(which: "built-in" | "updates" = "built-in"): string {
  const dir = which === "updates" ? process.env.BM_PAGE_DIST_UPDATES : process.env.BM_PAGE_DIST;
  if (!dir) throw new Error("BM_PAGE_DIST and BM_PAGE_DIST_UPDATES name the built pages (ctest sets them)");
  return dir;
}

// The driver's limit of one step (half a minute), stretched by how busy the machine is, as the program's own
// tests stretch their waits: the load over the cores, at least 1 and at most 8. A page that never answers
// still fails its step within that bound.
function step_limit_ms(): number {
  const stretch = Math.min(8, Math.max(1, loadavg()[0] / Math.max(1, cpus().length)));
  return Math.round(30_000 * stretch);
}

export async function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.BM_CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-quic",
    ],
  });
}

// A server of one build of the page for the whole test file: started before its first test, closed after its
// last. `url` is set once it runs.
export function share_server(which: "built-in" | "updates" = "built-in"): { url: string } {
  const shared = { url: "" };
  let server: Awaited<ReturnType<typeof serve>> | undefined;
  before(async () => {
    server = await serve(page_dist(which));
    shared.url = server.url;
  });
  after(async () => {
    await server?.close();
  });
  return shared;
}

// The browser and the page's server that every test of a file shares; both are set once its tests run.
export function share_browser(which: "built-in" | "updates" = "built-in"): { browser: Browser; url: string } {
  const server = share_server(which);
  const shared = {} as { browser: Browser; url: string };
  before(async () => {
    shared.browser = await launch();
    shared.url = server.url;
  });
  after(async () => {
    await shared.browser?.close();
  });
  return shared;
}

export type Reply = { value: unknown } | { error: unknown } | { hold: true };

export interface Call {
  name: string;
  args: Record<string, unknown> | null;
}

// The page-side fake: every call is recorded; each command answers as its reply says (null when none is set).
// `status_at_load` is what the shell hands over with the page, when given.
function install_fake({ initial, status_at_load }: { initial: Record<string, Reply>; status_at_load?: unknown }) {
  type Held = { name: string; resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const fake = {
    calls: [] as { name: string; args: unknown }[],
    replies: initial,
    held: [] as Held[],
    emit(event: string, payload: unknown) {
      for (const cb of listeners.get(event) ?? []) cb(structuredClone(payload));
    },
    release(name: string, outcome: { value?: unknown; error?: unknown }) {
      const i = fake.held.findIndex((h) => h.name === name);
      if (i < 0) throw new Error(`no held call of ${name}`);
      const [h] = fake.held.splice(i, 1);
      if ("error" in outcome) h.reject(outcome.error);
      else h.resolve(structuredClone(outcome.value));
    },
  };
  (window as unknown as { __fake: typeof fake }).__fake = fake;
  window.__BRINDLEMOOR__ = {
    invoke(name, args) {
      fake.calls.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      const reply = fake.replies[name] as Reply | undefined;
      if (!reply) return Promise.resolve(null);
      if ("hold" in reply) return new Promise((resolve, reject) => fake.held.push({ name, resolve, reject }));
      if ("error" in reply) return Promise.reject(reply.error);
      return Promise.resolve(structuredClone(reply.value));
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(cb);
      return () => listeners.get(event)!.delete(cb);
    },
    status_at_load,
  };
}

// A test's page clock starts here and runs in real time until the test pauses it at `clock_paused_at`: a
// minute later, so that a page slow to load on a busy machine has not run past it (a clock cannot be paused
// at a time it has passed).
const clock_start = new Date("2026-12-01T09:00:00Z");
const clock_paused_at = new Date("2026-12-01T09:01:00Z");

// The popup window as the shell sizes it: it starts at the window's defined height and takes the heights the
// page asks for, clamped as the shell clamps them and never taller than the screen lets it be (`screen`, in
// the screen's pixels). `zoom` is the desktop's text size: the window grows by it, and the page's CSS pixels
// with it, so that the page gets `zoom` times fewer of them out of the same screen.
export interface ShellWindow {
  screen: number;
  zoom?: number;
}

const DEFINED_HEIGHT = 533;

function window_height(asked: number, w: ShellWindow): number {
  const zoom = w.zoom ?? 1;
  return Math.floor(Math.min(Math.min(Math.max(asked, 100), 900) * zoom, w.screen) / zoom);
}

export class PopupPage {
  constructor(
    readonly page: Page,
    readonly window: ShellWindow | null = null,
  ) {}

  static async open(
    browser: Browser,
    url: string,
    replies: Record<string, Reply>,
    options: {
      clock?: boolean;
      reducedMotion?: boolean;
      height?: number;
      window?: ShellWindow;
      status_at_load?: unknown;
      // Runs in the page before its own scripts (after the fake is in place).
      before_page?: () => void;
    } = {},
  ): Promise<PopupPage> {
    const w = options.window;
    const context = await browser.newContext({
      viewport: { width: 360, height: w ? window_height(DEFINED_HEIGHT, w) : (options.height ?? 900) },
      deviceScaleFactor: w?.zoom ?? 1,
      reducedMotion: options.reducedMotion ? "reduce" : "no-preference",
    });
    context.setDefaultTimeout(step_limit_ms());
    const page = await context.newPage();
    if (options.clock) await page.clock.install({ time: clock_start });
    await page.addInitScript(install_fake, { initial: replies, status_at_load: options.status_at_load });
    if (options.before_page) await page.addInitScript(options.before_page);
    await page.goto(url);
    return new PopupPage(page, w ?? null);
  }

  // The shell's part, for a page opened with a window: gives the window the last height the page asked for.
  async fit(): Promise<number> {
    if (!this.window) throw new Error("the page was opened without a window to fit");
    const asked = (await this.calls("fit_popup")).at(-1)?.args?.height as number | undefined;
    const height = window_height(asked ?? DEFINED_HEIGHT, this.window);
    await this.page.setViewportSize({ width: 360, height });
    // The page's size observers run before the second frame after the resize.
    await this.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    return height;
  }

  // Fits the window until the page asks for no other height: the window and the page agree.
  async settle(): Promise<number> {
    for (let round = 0; round < 20; round++) {
      const asked = await this.count("fit_popup");
      const height = await this.fit();
      if ((await this.count("fit_popup")) === asked) return height;
    }
    throw new Error("the page and its window never agreed on a height");
  }

  // Stops the page's clock; from then on only the test moves it (runFor).
  pause_clock() {
    return this.page.clock.pauseAt(clock_paused_at);
  }

  close() {
    return this.page.context().close();
  }

  reply(name: string, reply: Reply) {
    return this.page.evaluate(([n, r]) => void ((window as any).__fake.replies[n as string] = r), [name, reply] as const);
  }

  emit(event: string, payload?: unknown) {
    return this.page.evaluate(([e, p]) => (window as any).__fake.emit(e, p), [event, payload] as const);
  }

  release(name: string, outcome: { value?: unknown; error?: unknown }) {
    return this.page.evaluate(([n, o]) => (window as any).__fake.release(n, o), [name, outcome] as const);
  }

  async calls(name?: string): Promise<Call[]> {
    const all: Call[] = await this.page.evaluate(() => (window as any).__fake.calls);
    return name ? all.filter((c) => c.name === name) : all;
  }

  async count(name: string): Promise<number> {
    return (await this.calls(name)).length;
  }

  status(status: Status) {
    return this.emit("status", status);
  }

  // One display frame and the effects scheduled on it, when the clock is paused.
  frame() {
    return this.page.clock.runFor(20);
  }

  async screenshot(name: string) {
    const dir = process.env.BM_SCREENSHOTS;
    if (!dir) return;
    mkdirSync(dir, { recursive: true });
    await this.page.locator(".popup").screenshot({ path: join(dir, `${name}.png`), animations: "disabled" });
  }
}

// The pointer leaves the page (the window), as it does when someone moves away from the popup.
export async function pointer_leaves(p: PopupPage) {
  await p.page.mouse.move(180, 2000);
}

// The last height the page asked for; waits until it satisfies `ok`.
export async function asked_height(p: PopupPage, ok: (h: number) => boolean = () => true): Promise<number> {
  let last = 0;
  await p.page.waitForFunction(() => (window as any).__fake.calls.some((c: { name: string }) => c.name === "fit_popup"));
  for (;;) {
    last = (await p.calls("fit_popup")).at(-1)!.args!.height as number;
    if (ok(last)) return last;
    await p.page.waitForTimeout(20);
  }
}

// Waits until the page has made `n` calls of a command.
export async function calls_reach(p: PopupPage, name: string, n = 1): Promise<Call[]> {
  await p.page.waitForFunction(
    ([name, n]) => (window as any).__fake.calls.filter((c: { name: string }) => c.name === name).length >= (n as number),
    [name, n] as const,
  );
  return p.calls(name);
}

export async function popup_height(p: PopupPage): Promise<number> {
  return p.page.locator(".popup").evaluate((el) => Math.ceil(el.getBoundingClientRect().height));
}
