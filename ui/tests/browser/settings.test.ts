import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { make_status } from "../fixtures/status";
import { calls_reach, PopupPage, share_browser } from "./harness";

const shared = share_browser();

async function open_settings(replies: Parameters<typeof PopupPage.open>[2], options = {}) {
  const p = await PopupPage.open(shared.browser, shared.url, { get_status: { value: make_status() }, ...replies }, options);
  await p.page.getByRole("button", { name: "Settings" }).click();
  await p.page.getByText("Adaptive weighting").waitFor();
  return p;
}

describe("settings view", () => {
  test("a switch sends one key and moves only when a status carries the new value", async () => {
    const p = await open_settings({ set_option: { hold: true } });
    const sticky = p.page.getByRole("switch", { name: "Keep sites on one network" });
    await sticky.click();
    assert.deepEqual((await calls_reach(p, "set_option"))[0].args, { change: { sticky: true } });
    assert.equal(await sticky.getAttribute("aria-checked"), "false");
    const s = make_status();
    await p.release("set_option", { value: { ...s, settings: { ...s.settings, sticky: true } } });
    await p.page.waitForFunction(() =>
      document.querySelector('[aria-label="Keep sites on one network"]')?.getAttribute("aria-checked") === "true",
    );

    await p.reply("set_option", { error: "Couldn't change starting at sign-in: schtasks failed with code 1" });
    const login = p.page.getByRole("switch", { name: "Start with Linux" });
    await login.click();
    await p.page.getByRole("alert").getByText("Couldn't change starting at sign-in: schtasks failed with code 1").waitFor();
    assert.equal(await login.getAttribute("aria-checked"), "false");
    await p.close();
  });

  test("a weight drag sends one set_link_weight 250 ms after the last movement", async () => {
    const p = await open_settings({ set_link_weight: { hold: true } }, { clock: true });
    await p.pause_clock();
    const slider = p.page.getByRole("slider", { name: "Share for Ethernet" });
    const value = p.page.locator(".weight-row", { hasText: "Ethernet" }).locator(".weight-value");
    await slider.focus();
    for (const shown of ["6 / 10", "7 / 10", "8 / 10", "9 / 10"]) {
      await p.page.keyboard.press("ArrowRight");
      assert.equal(await value.textContent(), shown);
      await p.page.clock.runFor(100);
    }
    assert.equal(await p.count("set_link_weight"), 0);
    await p.page.clock.runFor(149);
    assert.equal(await p.count("set_link_weight"), 0);
    await p.page.clock.runFor(1);
    assert.deepEqual((await p.calls("set_link_weight")).map((c) => c.args), [{ id: "eth0", weight: 9 }]);
    // The pending weight stays shown until the command settles, then the status decides.
    await p.status(make_status());
    assert.equal(await value.textContent(), "9 / 10");
    await p.release("set_link_weight", { error: "no network eth0" });
    await p.page.getByRole("alert").getByText("No network eth0").waitFor();
    await p.page.waitForFunction(() => document.querySelector(".weight-value")?.textContent === "5 / 10");
    assert.equal(await slider.inputValue(), "5");
    await p.close();
  });

  test("leaving the view before the commit sends nothing", async () => {
    const p = await open_settings({}, { clock: true });
    await p.pause_clock();
    await p.page.getByRole("slider", { name: "Share for Wi-Fi" }).focus();
    await p.page.keyboard.press("ArrowLeft");
    await p.page.keyboard.press("Escape");
    await p.page.getByText("Add your networks together").waitFor();
    await p.page.clock.runFor(1000);
    assert.equal(await p.count("set_link_weight"), 0);
    await p.close();
  });

  test("the DNS editor keeps its text and focus across status events, and shows its own errors", async () => {
    const p = await open_settings({ set_option: { error: "dns.example is not an IP address" } });
    const row = p.page.getByRole("button", { name: /DNS servers/ });
    await row.getByText("1.1.1.1, 8.8.8.8").waitFor();
    await row.click();
    const field = p.page.getByRole("textbox", { name: "DNS servers" });
    assert.ok(await field.evaluate((el) => el === document.activeElement));
    assert.equal(await field.inputValue(), "1.1.1.1, 8.8.8.8");
    await field.fill("9.9.9.9  dns.example,");
    const s = make_status();
    await p.status({ ...s, settings: { ...s.settings, dns: ["4.4.4.4"] } });
    await p.page.waitForTimeout(50);
    assert.equal(await field.inputValue(), "9.9.9.9  dns.example,");
    assert.ok(await field.evaluate((el) => el === document.activeElement));

    await field.press("Enter");
    assert.deepEqual((await calls_reach(p, "set_option"))[0].args, { change: { dns: ["9.9.9.9", "dns.example"] } });
    await p.page.getByText("Dns.example is not an IP address").waitFor();
    assert.equal(await field.inputValue(), "9.9.9.9  dns.example,");
    assert.equal(await p.page.getByRole("alert").count(), 0, "the view's notice is not used");

    await field.fill(" , ,");
    await field.press("Enter");
    await p.page.getByText("Add at least one DNS server.").waitFor();
    assert.equal(await p.count("set_option"), 1);

    // Escape ends only the edit; a second Escape goes back.
    await field.press("Escape");
    await p.page.getByRole("button", { name: /DNS servers/ }).getByText("4.4.4.4").waitFor();
    assert.equal(await p.page.getByText("Adaptive weighting").count(), 1);
    await p.page.keyboard.press("Escape");
    await p.page.getByText("Add your networks together").waitFor();
    await p.close();
  });

  test("a saved DNS list closes the editor and shows what the core stored", async () => {
    const s = make_status();
    const p = await open_settings({
      set_option: { value: { ...s, settings: { ...s.settings, dns: ["2606:4700:4700::1111"] } } },
    });
    await p.page.getByRole("button", { name: /DNS servers/ }).click();
    const field = p.page.getByRole("textbox", { name: "DNS servers" });
    await field.fill("2606:4700:4700:0000:0000:0000:0000:1111");
    await field.press("Enter");
    await p.page.getByRole("button", { name: /DNS servers/ }).getByText("2606:4700:4700::1111").waitFor();
    // Clicking elsewhere closes an open editor without saving.
    await p.page.getByRole("button", { name: /DNS servers/ }).click();
    await p.page.getByRole("textbox", { name: "DNS servers" }).fill("1.1.1.1");
    await p.page.getByText("Balancing").click();
    await p.page.getByRole("button", { name: /DNS servers/ }).waitFor();
    assert.equal(await p.count("set_option"), 1);
    await p.close();
  });

  test("the built-in configuration offers no updates", async () => {
    const s = make_status();
    const p = await open_settings({ get_status: { value: { ...s, settings: { ...s.settings, checkUpdates: true } } } });
    assert.equal(await p.page.getByText("Updates", { exact: true }).count(), 0);
    assert.equal(await p.page.getByText("Check for updates at start").count(), 0);
    await p.page.waitForTimeout(200);
    assert.equal((await p.calls()).filter((c) => c.name.startsWith("plugin:")).length, 0);
    await p.close();
  });
});
