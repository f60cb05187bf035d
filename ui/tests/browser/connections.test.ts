import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { make_connection, make_status, on_status } from "../fixtures/status";
import { PopupPage, share_browser } from "./harness";

const shared = share_browser();

describe("connections view", () => {
  test("polls at once and every 1000 ms only while open and on", async () => {
    const p = await PopupPage.open(
      shared.browser,
      shared.url,
      { get_status: { value: on_status() }, list_connections: { value: [make_connection()] } },
      { clock: true },
    );
    await p.page.getByText("Combining 3 networks").waitFor();
    await p.pause_clock();
    await p.page.clock.runFor(3000);
    assert.equal(await p.count("list_connections"), 0, "the main view never asks");

    await p.page.getByRole("button", { name: "Connections" }).click();
    await p.frame();
    assert.equal(await p.count("list_connections"), 1);
    await p.page.getByText("1 open").waitFor();
    await p.page.clock.runFor(1000);
    assert.equal(await p.count("list_connections"), 2);
    await p.page.clock.runFor(2000);
    assert.equal(await p.count("list_connections"), 4);

    // An answer that arrives after the engine went off brings no rows back.
    await p.reply("list_connections", { hold: true });
    await p.page.clock.runFor(1000);
    await p.status(make_status());
    await p.frame();
    await p.page.getByText("Turn on Brindlemoor to see which network each connection uses.").waitFor();
    await p.release("list_connections", { value: [make_connection()] });
    await p.page.clock.runFor(5000);
    assert.equal(await p.count("list_connections"), 5);
    assert.equal(await p.page.locator(".connection").count(), 0);
    assert.equal(await p.page.locator(".chip").count(), 0);

    // On again: polling starts at once; leaving the view stops it.
    await p.reply("list_connections", { value: [] });
    await p.status(on_status());
    await p.frame();
    assert.equal(await p.count("list_connections"), 6);
    await p.page.getByText("No open connections right now.").waitFor();
    await p.page.getByRole("button", { name: "Back" }).click();
    await p.page.clock.runFor(5000);
    assert.equal(await p.count("list_connections"), 6);
    await p.close();
  });

  test("rows: fallbacks for program, host, rate and link; the count with grouping", async () => {
    const rows = [
      make_connection({ id: 1, app: null, proto: "udp", host: null, destination: "1.1.1.1:53", rxRate: 0, txRate: 0 }),
      make_connection({ id: 2, app: null, host: "example.org", linkId: null, linkName: null }),
      make_connection({ id: 3, linkId: "gone", linkName: "Old dock" }),
      ...Array.from({ length: 1231 }, (_, i) => make_connection({ id: 10 + i })),
    ];
    const p = await PopupPage.open(shared.browser, shared.url, {
      get_status: { value: on_status() },
      list_connections: { value: rows },
    });
    await p.page.getByRole("button", { name: "Connections" }).click();
    await p.page.getByText("1,234 open").waitFor();
    const [udp, unknown, gone] = [0, 1, 2].map((i) => p.page.getByRole("listitem").nth(i));
    assert.equal(await udp.locator(".connection-app").textContent(), "UDP");
    assert.equal(await udp.locator(".muted").first().textContent(), "1.1.1.1:53");
    assert.equal(await udp.locator(".value").textContent(), "—");
    assert.equal(await unknown.locator(".connection-app").textContent(), "Unknown app");
    assert.equal(await unknown.locator(".muted").first().getAttribute("title"), "93.184.215.14:443");
    assert.equal(await unknown.locator(".connection-link").textContent(), "—");
    assert.equal(await unknown.locator(".dot").getAttribute("style"), "background: var(--text-3);");
    assert.equal(await gone.locator(".dot").getAttribute("style"), "background: var(--text-3);");
    assert.equal(await gone.locator(".value").textContent(), "124 KB/s");
    const first = p.page.getByRole("listitem").nth(3);
    assert.equal(await first.locator(".dot").getAttribute("style"), "background: var(--net-eth);");
    const [scroll, client] = await p.page.locator(".connections").evaluate((el) => [el.scrollHeight, el.clientHeight]);
    assert.ok(client <= 440 && scroll > client, "the list scrolls inside 440 px");
    await p.close();
  });

  test("off: no calls, no chip, the hint", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, { get_status: { value: make_status() } });
    await p.page.getByRole("button", { name: "Connections" }).click();
    await p.page.getByText("Turn on Brindlemoor to see which network each connection uses.").waitFor();
    await p.page.waitForTimeout(1200);
    assert.equal(await p.count("list_connections"), 0);
    assert.equal(await p.page.locator(".chip").count(), 0);
    await p.close();
  });
});
