import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { make_status } from "../fixtures/status";
import { calls_reach, PopupPage, share_browser } from "./harness";

const shared = share_browser("updates");

function checking_at_start(check_updates: boolean) {
  const s = make_status();
  return { ...s, settings: { ...s.settings, checkUpdates: check_updates } };
}

const OFFER = { rid: 11, version: "1.3.0", body: "Faster link probing.\nFixes the tray tooltip." };

describe("updates, in a build that names a feed and a key", () => {
  test("the start-up check finds a release: banner, Review, install with progress, restart", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, {
      get_status: { value: checking_at_start(true) },
      "plugin:updater|check": { value: OFFER },
      "plugin:updater|download": { hold: true },
      prepare_update_install: { value: null },
      "plugin:updater|install": { value: null },
      "plugin:process|restart": { hold: true },
    });
    await p.page.getByText("Brindlemoor 1.3.0 is available.").waitFor();
    assert.deepEqual((await p.calls("plugin:updater|check"))[0].args, { timeout: 30000 });
    await p.screenshot("main-update-available");
    await p.page.getByRole("button", { name: "Review" }).click();
    await p.page.getByText("Brindlemoor 1.3.0 is available", { exact: true }).waitFor();
    await p.page.getByText(/Linux may ask for administrator permission\./).waitFor();
    const notes = p.page.getByLabel("What's new in 1.3.0");
    assert.equal(await notes.textContent(), OFFER.body);
    await p.screenshot("settings-update-available");

    await p.page.getByRole("button", { name: "Install and restart" }).click();
    const download = (await calls_reach(p, "plugin:updater|download"))[0].args!;
    assert.equal(download.rid, 11);
    assert.equal(download.timeout, 600000);
    const channel = download.onEvent as string;
    await p.emit(channel, { event: "Started", data: { contentLength: null } });
    await p.page.getByText("0 B downloaded").waitFor();
    assert.match((await p.page.getByRole("progressbar").getAttribute("class"))!, /indeterminate/);
    await p.emit(channel, { event: "Started", data: { contentLength: 30_000_000 } });
    await p.emit(channel, { event: "Progress", data: { chunkLength: 12_600_000 } });
    await p.page.getByText("42% · 12.6 MB of 30.0 MB").waitFor();
    assert.equal(await p.page.getByRole("progressbar").getAttribute("aria-valuenow"), "42");
    await p.screenshot("settings-update-downloading");
    await p.emit(channel, { event: "Finished" });
    await p.page.getByText("Checking the signature and installing…").waitFor();
    await p.release("plugin:updater|download", { value: 12 });
    await p.page.getByText("Restarting Brindlemoor…").waitFor();
    const order = (await p.calls()).map((c) => c.name).filter((n) => n !== "fit_popup" && n !== "get_status");
    assert.deepEqual(order, [
      "plugin:updater|check",
      "plugin:updater|download",
      "prepare_update_install",
      "plugin:updater|install",
      "plugin:process|restart",
    ]);
    assert.deepEqual((await p.calls("plugin:updater|install"))[0].args, { updateRid: 11, bytesRid: 12 });
    await p.close();
  });

  test("no check while checkUpdates is off; Check asks, and a failure explains itself", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, {
      get_status: { value: checking_at_start(false) },
      "plugin:updater|check": { error: "error sending request for url (https://updates.brindlemoor.test/)" },
    });
    await p.page.getByRole("button", { name: "Settings" }).click();
    await p.page.getByText("Brindlemoor 1.2.0", { exact: true }).waitFor();
    assert.equal(await p.count("plugin:updater|check"), 0);
    // Switching the setting on starts no check before the next start of the program.
    await p.status(checking_at_start(true));
    await p.page.waitForTimeout(100);
    assert.equal(await p.count("plugin:updater|check"), 0);

    await p.page.getByRole("button", { name: "Check", exact: true }).click();
    await p.page.getByText("Couldn't check for updates").waitFor();
    await p.page.getByText("Couldn't reach the update server. Check that you're online, then try again.").waitFor();
    await p.page.getByText("You can also download Brindlemoor yourself from https://updates.brindlemoor.test/releases.").waitFor();
    await p.screenshot("settings-update-error");

    await p.reply("plugin:updater|check", { value: null });
    await p.page.getByRole("button", { name: "Try again" }).click();
    await p.page.getByText("You're up to date").waitFor();
    await p.page.getByText("Brindlemoor 1.2.0 is the newest version.").waitFor();
    await p.close();
  });

  test("with reduced motion the indeterminate bar stands still, full width, at half opacity", async () => {
    const p = await PopupPage.open(
      shared.browser,
      shared.url,
      {
        get_status: { value: checking_at_start(true) },
        "plugin:updater|check": { value: OFFER },
        "plugin:updater|download": { hold: true },
      },
      { reducedMotion: true },
    );
    await p.page.getByRole("button", { name: "Review" }).click();
    await p.page.getByRole("button", { name: "Install and restart" }).click();
    const fill = p.page.locator(".progress.indeterminate .progress-fill");
    await fill.waitFor();
    const look = await fill.evaluate((el) => {
      const s = getComputedStyle(el);
      return { animation: s.animationName, opacity: s.opacity, full: el.clientWidth === el.parentElement!.clientWidth };
    });
    assert.deepEqual(look, { animation: "none", opacity: "0.5", full: true });
    await p.close();
  });

  test("Not now closes the offer's resource and returns to idle", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, {
      get_status: { value: checking_at_start(true) },
      "plugin:updater|check": { value: { ...OFFER, body: "   " } },
    });
    await p.page.getByRole("button", { name: "Review" }).click();
    await p.page.getByRole("button", { name: "Not now" }).waitFor();
    assert.equal(await p.page.locator(".update-notes").count(), 0, "white-space notes give no box");
    await p.page.getByRole("button", { name: "Not now" }).click();
    await p.page.getByText("Brindlemoor 1.2.0", { exact: true }).waitFor();
    assert.deepEqual((await p.calls("plugin:resources|close")).map((c) => c.args), [{ rid: 11 }]);
    await p.page.getByRole("button", { name: "Back" }).click();
    await p.page.getByText("Add your networks together").waitFor();
    assert.equal(await p.page.locator(".update-banner").count(), 0);
    await p.close();
  });
});
