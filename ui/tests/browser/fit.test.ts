// The page in a window that the shell sizes after it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import type { Browser } from "playwright-core";
import { make_status } from "../fixtures/status";
import { launch, page_dist, PopupPage, serve } from "./harness";

let browser: Browser;
let server: Awaited<ReturnType<typeof serve>>;
let updates: Awaited<ReturnType<typeof serve>>;
before(async () => {
  browser = await launch();
  server = await serve(page_dist());
  updates = await serve(page_dist("updates"));
});
after(async () => {
  await browser?.close();
  await server?.close();
  await updates?.close();
});

test("settings opened before the window has grown to the main view fill the window and scroll to the end", async () => {
  const p = await PopupPage.open(
    browser,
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
