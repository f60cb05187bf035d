import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { make_connection, make_link, make_status, on_status } from "../fixtures/status";
import { PopupPage, share_browser } from "./harness";

const shared = share_browser();

const HOSTILE = `<img src=x onerror="window.__pwned=1">`;

describe("main view", () => {
  test("turning on: pending shows Turning on… and holds the switch until the reply", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, {
      get_status: { value: make_status() },
      set_enabled: { hold: true },
    });
    const master = p.page.getByRole("switch", { name: "Brindlemoor", exact: true });
    await master.click();
    await p.page.getByText("Turning on…").waitFor();
    assert.ok(await master.isDisabled());
    assert.ok(await p.page.getByRole("button", { name: "Turn on" }).isDisabled());
    assert.deepEqual((await p.calls("set_enabled"))[0].args, { enabled: true });
    // Statuses that arrive meanwhile do not change the direction shown.
    await p.status(make_status());
    await p.page.getByText("Turning on…").waitFor();
    await p.release("set_enabled", { value: on_status() });
    await p.page.getByText("Combining 3 networks").waitFor();
    assert.equal(await master.getAttribute("aria-checked"), "true");
    assert.ok(await master.isEnabled());
    await p.close();
  });

  test("a refused change leaves every control where the last status put it and shows the error", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, {
      get_status: { value: make_status() },
      set_enabled: { error: "the administrator prompt was cancelled" },
      set_link_enabled: { error: "no network usb0" },
    });
    await p.page.getByRole("button", { name: "Turn on" }).click();
    const notice = p.page.getByRole("alert");
    await notice.getByText("The administrator prompt was cancelled").waitFor();
    const master = p.page.getByRole("switch", { name: "Brindlemoor", exact: true });
    assert.equal(await master.getAttribute("aria-checked"), "false");
    assert.ok(await master.isEnabled());
    await p.page.getByText("Off · Linux is using Ethernet only").waitFor();

    const phone = p.page.getByRole("switch", { name: "Use iPhone" });
    await phone.click();
    await notice.getByText("No network usb0").waitFor();
    assert.equal(await phone.getAttribute("aria-checked"), "true");
    assert.deepEqual((await p.calls("set_link_enabled"))[0].args, { id: "usb0", enabled: false });
    await p.close();
  });

  test("a failed turn-on's notice goes when a status shows the engine on, and stays through statuses while off", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, {
      get_status: { value: make_status() },
      set_enabled: { error: "no authentication agent is running to show the administrator prompt" },
    });
    await p.page.getByRole("button", { name: "Turn on" }).click();
    const notice = p.page.getByRole("alert");
    await notice.getByText("No authentication agent is running").waitFor();
    await p.status(make_status());
    await notice.getByText("No authentication agent is running").waitFor();
    // Turned on from the tray's menu: the page hears of it only through the status.
    await p.status(on_status());
    await p.page.getByText("Combining 3 networks").waitFor();
    await notice.waitFor({ state: "detached" });
    await p.close();
  });

  test("a stored error shows in the notice with a warning dot; busy from elsewhere disables the switch", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, {
      get_status: { value: make_status({ error: "Couldn't turn on: adapter is missing" }) },
    });
    await p.page.getByRole("alert").getByText("Couldn't turn on: adapter is missing").waitFor();
    const dot = p.page.locator(".status-line .dot");
    assert.equal(await dot.getAttribute("style"), "background: var(--warn);");
    await p.status(on_status({ busy: true }));
    await p.page.getByText("Turning off…").waitFor();
    assert.ok(await p.page.getByRole("switch", { name: "Brindlemoor", exact: true }).isDisabled());
    assert.equal(await dot.getAttribute("style"), "background: var(--text-3);");
    await p.close();
  });

  test("networks: hidden when unavailable, empty texts, the Adaptive chip and the admin hint", async () => {
    const absent = make_status({ links: [make_link({ present: false })] });
    const p = await PopupPage.open(shared.browser, shared.url, { get_status: { value: absent } });
    const row = p.page.locator(".network-row");
    await row.getByText("Not available").waitFor();
    assert.match((await row.getAttribute("class"))!, /\bdim\b/);
    assert.ok(await p.page.getByRole("switch", { name: "Use Ethernet" }).isDisabled());
    await p.page.getByText("Linux will ask for administrator permission the first time.").waitFor();

    await p.status({ ...absent, elevated: true, settings: { ...absent.settings, hideUnavailable: true, adaptive: false } });
    await p.page.getByText("No networks are connected.").waitFor();
    assert.equal(await p.page.getByText("Linux will ask for administrator permission").count(), 0);
    assert.equal(await p.page.getByRole("button", { name: "Adaptive" }).count(), 0);
    await p.status(make_status({ links: [] }));
    await p.page.getByText("No networks found.").waitFor();
    await p.page.getByText("0 networks ready").waitFor();
    await p.close();
  });

  test("text from outside is shown as text, never as markup", async () => {
    const links = on_status().links;
    links[0] = { ...links[0], name: HOSTILE, description: HOSTILE, address: HOSTILE };
    const p = await PopupPage.open(shared.browser, shared.url, {
      get_status: { value: on_status({ links, error: HOSTILE }) },
      list_connections: {
        value: [make_connection({ app: HOSTILE, host: HOSTILE, destination: HOSTILE, linkName: HOSTILE })],
      },
    });
    await p.page.locator(".network-name", { hasText: HOSTILE }).waitFor();
    await p.page.locator(".legend-label", { hasText: HOSTILE }).waitFor();
    await p.page.getByRole("alert").getByText(HOSTILE, { exact: true }).waitFor();
    await p.page.getByRole("button", { name: "Connections" }).click();
    await p.page.locator(".connection-app", { hasText: HOSTILE }).waitFor();
    await p.page.getByRole("button", { name: "Back" }).click();
    await p.page.getByRole("button", { name: "Settings" }).click();
    await p.page.locator(".weight-label", { hasText: HOSTILE }).waitFor();
    assert.equal(await p.page.locator("img:not(.app-mark img)").count(), 0);
    assert.equal(await p.page.evaluate(() => (window as any).__pwned), undefined);
    await p.close();
  });

  test("a long name is cut at its box: rows keep their height and the switch its place", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, { get_status: { value: on_status() } });
    const row = p.page.locator(".network-row").first();
    const toggle = row.getByRole("switch");
    await toggle.waitFor();
    const [height, box] = [await row.evaluate((el) => el.getBoundingClientRect().height), await toggle.boundingBox()];
    const links = on_status().links;
    links[0] = { ...links[0], name: "Thunderbolt Ethernet Dock ".repeat(8), address: "2001:db8:1234:5678:9abc:def0:1234:5678" };
    await p.status(on_status({ links }));
    await row.getByText("Thunderbolt Ethernet Dock", { exact: false }).first().waitFor();
    assert.equal(await row.evaluate((el) => el.getBoundingClientRect().height), height);
    assert.deepEqual(await toggle.boundingBox(), box);
    const name = row.locator(".network-name");
    assert.ok(await name.evaluate((el) => el.scrollWidth > el.clientWidth), "the name overflows its box and is cut");
    assert.equal(await p.page.evaluate(() => document.documentElement.scrollWidth), 360);
    await p.close();
  });

  test("long names that differ at the end keep their ends in sight; the whole name on hover and when read", async () => {
    const dock = (id: string, name: string) =>
      make_link({ id, name, description: "Realtek USB GbE Family Controller", share: 40, connections: 2 });
    const links = [
      dock("enx1", "Docking station Ethernet 2"),
      dock("enx2", "Docking station Ethernet 10"),
      make_link({ id: "wlan0", name: "Wi-Fi", kind: "wifi", share: 20 }),
    ];
    const p = await PopupPage.open(shared.browser, shared.url, { get_status: { value: on_status({ links }) } });
    await p.page.getByText("Combining 3 networks").waitFor();
    // Where each shortened name is seen: the rows, the ring's legend and the settings' weights.
    const shown_ends = async (where: string) =>
      p.page.locator(`${where} .link-name`).evaluateAll((names) =>
        names.map((n) => {
          const tail = n.querySelector<HTMLElement>(".name-tail");
          const head = n.querySelector<HTMLElement>(".name-head");
          const whole = tail !== null && tail.scrollWidth <= tail.clientWidth;
          const inside = tail !== null && tail.getBoundingClientRect().right <= n.getBoundingClientRect().right + 0.5;
          const shortened = head !== null && head.scrollWidth > head.clientWidth;
          return whole && inside ? `${shortened ? "…" : ""}${tail!.textContent}` : `"${n.textContent}" is cut at its end`;
        }),
      );
    assert.deepEqual((await shown_ends(".network-row")).slice(0, 2), ["…Ethernet 2", "…Ethernet 10"]);
    assert.deepEqual((await shown_ends(".legend-item")).slice(0, 2), ["Ethernet 2", "Ethernet 10"]);
    const first = p.page.locator(".network-row").first();
    assert.equal(
      await first.locator(".network-name").getAttribute("title"),
      "Docking station Ethernet 2\nRealtek USB GbE Family Controller",
    );
    const heard = (await first.ariaSnapshot()).split("\n").find((line) => line.startsWith("- text:")) ?? "";
    assert.ok(heard.startsWith("- text: Docking station Ethernet 2 192."), `heard whole: ${heard}`);
    assert.equal(heard.split("Ethernet 2").length, 2, `and once: ${heard}`);

    await p.page.getByRole("button", { name: "Settings" }).click();
    await p.page.getByText("Share of new connections").waitFor();
    assert.deepEqual((await shown_ends(".weight-row")).slice(0, 2), ["Ethernet 2", "Ethernet 10"]);
    await p.page.setViewportSize({ width: 200, height: 900 });
    assert.deepEqual((await shown_ends(".weight-row")).slice(0, 2), ["…Ethernet 2", "…Ethernet 10"]);
    await p.page.setViewportSize({ width: 360, height: 900 });
    await p.screenshot("settings-long-names");
    await p.page.getByRole("button", { name: "Back" }).click();
    await p.page.getByText("Combining 3 networks").waitFor();
    await p.screenshot("main-long-names");
    await p.close();
  });

  test("the ring's centre eases to a new total over 400 ms", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, { get_status: { value: on_status({ rxRate: 1_000_000 }) } }, { clock: true });
    const total = p.page.locator(".ring-total");
    await total.getByText("1.0").waitFor();
    await p.pause_clock();
    await p.status(on_status({ rxRate: 9_000_000 }));
    await p.frame();
    await p.page.clock.runFor(100);
    const mid = Number(await total.textContent());
    assert.ok(mid > 1 && mid < 9, `eased value ${mid}`);
    await p.page.clock.runFor(400);
    assert.equal(await total.textContent(), "9.0");
    await p.close();
  });
});
