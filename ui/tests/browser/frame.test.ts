import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { make_status, on_status, make_link } from "../fixtures/status";
import { asked_height, calls_reach, pointer_leaves, popup_height, PopupPage, share_browser } from "./harness";

const shared = share_browser();

describe("page frame", () => {
  test("shows Loading… until the first status, then follows every status whole", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, { get_status: { hold: true } });
    await p.page.getByText("Loading…").waitFor();
    assert.equal(await p.count("get_status"), 1);
    await p.release("get_status", { value: make_status() });
    await p.page.getByText("Add your networks together").waitFor();
    await p.page.getByText("Off · Linux is using Ethernet only").waitFor();
    const marks = await p.page.evaluate(() => performance.getEntriesByName("brindlemoor:first-status").length);
    assert.equal(marks, 1, "the first status is marked once");

    // A status event replaces everything: the engine on, one network gone, another renamed.
    const links = on_status().links.slice(0, 2);
    links[1] = { ...links[1], name: "Office Wi-Fi" };
    await p.status(on_status({ links }));
    await p.page.getByText("Combining 2 networks").waitFor();
    assert.equal(await p.page.locator(".network-row").count(), 2);
    assert.equal(await p.page.getByText("iPhone").count(), 0);
    assert.equal(await p.page.locator(".legend-item").count(), 2);
    await p.page.getByText("Office Wi-Fi").first().waitFor();
    await p.close();
  });

  test("a status event before get_status answers ends Loading…; the later reply replaces it", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, { get_status: { hold: true } });
    await calls_reach(p, "get_status");
    await p.status(on_status());
    await p.page.getByText("Combining 3 networks").waitFor();
    await p.release("get_status", { value: make_status() });
    await p.page.getByText("Off · Linux is using Ethernet only").waitFor();
    await p.close();
  });

  test("a status handed over with the page: the first picture is the view, at its height, and a fresh status follows", async () => {
    const p = await PopupPage.open(
      shared.browser,
      shared.url,
      { get_status: { hold: true } },
      {
        status_at_load: make_status(),
        // Every state the page's root was ever in, from its first content on.
        before_page: () => {
          const seen: string[] = [];
          (window as any).__seen = seen;
          new MutationObserver(() => {
            const root = document.querySelector(".popup");
            if (root && seen.at(-1) !== root.firstElementChild?.className) seen.push(root.firstElementChild!.className);
          }).observe(document, { childList: true, subtree: true });
        },
      },
    );
    await p.page.getByText("Off · Linux is using Ethernet only").waitFor();
    const fits = await calls_reach(p, "fit_popup");
    assert.equal(fits[0].args!.height, await popup_height(p), "the first height asked for is the view's");
    assert.ok(!(await p.page.evaluate(() => (window as any).__seen as string[])).includes("empty"), "no Loading…");
    assert.equal(await p.page.evaluate(() => performance.getEntriesByName("brindlemoor:first-status").length), 1);

    // The page still asks for the status as it starts, and takes the answer.
    assert.equal(await p.count("get_status"), 1);
    await p.release("get_status", { value: on_status() });
    await p.page.getByText("Combining 3 networks").waitFor();
    await p.close();
  });

  test("a failed get_status keeps Loading…; each focus asks again", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, { get_status: { error: "not ready" } });
    await calls_reach(p, "get_status");
    await p.page.getByText("Loading…").waitFor();
    await p.reply("get_status", { value: make_status({ platform: "windows" }) });
    await p.emit("focus");
    await p.page.getByText("Off · Windows is using Ethernet only").waitFor();
    assert.equal(await p.count("get_status"), 2);
    await p.emit("focus");
    await calls_reach(p, "get_status", 3);
    await p.close();
  });

  test("fit_popup follows the content height, sent once per distinct rounded value", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, { get_status: { value: make_status() } });
    await p.page.getByText("Add your networks together").waitFor();
    await p.page.waitForFunction(async () => true);
    const h = await popup_height(p);
    const fits = await calls_reach(p, "fit_popup");
    await p.page.waitForFunction(
      (h) => (window as any).__fake.calls.filter((c: any) => c.name === "fit_popup").at(-1).args.height === h,
      h,
    );
    const heights = (await p.calls("fit_popup")).map((c) => c.args!.height as number);
    assert.ok(fits.length >= 1);
    assert.equal(new Set(heights).size, heights.length, `no height is sent twice in a row: ${heights}`);
    assert.ok(heights.every((x) => Number.isInteger(x)));

    // The same status again changes no height and sends nothing.
    const before = heights.length;
    await p.status(make_status());
    await p.page.waitForTimeout(100);
    assert.equal(await p.count("fit_popup"), before);

    // A fourth network makes the page taller.
    await p.status(make_status({ links: [...make_status().links, make_link({ id: "eth1", name: "Dock" })] }));
    await p.page.waitForFunction(
      (h) => (window as any).__fake.calls.filter((c: any) => c.name === "fit_popup").at(-1).args.height > h,
      h,
    );
    await p.close();
  });

  test("Escape hides on the main view and goes back from the others", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, { get_status: { value: on_status() } });
    await p.page.getByText("Combining 3 networks").waitFor();
    await p.page.keyboard.press("Escape");
    await calls_reach(p, "hide_popup");

    await p.page.getByRole("button", { name: "Connections" }).click();
    await p.page.getByText("No open connections right now.").waitFor();
    await p.page.keyboard.press("Escape");
    await p.page.getByText("Combining 3 networks").waitFor();

    await p.page.getByRole("button", { name: "Settings" }).click();
    await p.page.getByText("Adaptive weighting").waitFor();
    await p.page.keyboard.press("Escape");
    await p.page.getByText("Combining 3 networks").waitFor();
    assert.equal(await p.count("hide_popup"), 1);

    await p.page.getByRole("button", { name: "Minimize" }).click();
    await calls_reach(p, "hide_popup", 2);
    await p.close();
  });

  test("the settings view keeps the main view's height and scrolls inside it", async () => {
    const many = Array.from({ length: 6 }, (_, i) => make_link({ id: `eth${i}`, name: `Ethernet ${i + 1}` }));
    const p = await PopupPage.open(shared.browser, shared.url, { get_status: { value: make_status({ links: many.slice(0, 2) }) } });
    await p.page.getByText("Add your networks together").waitFor();
    const main_height = await popup_height(p);
    await p.page.waitForFunction(
      (h) => (window as any).__fake.calls.filter((c: any) => c.name === "fit_popup").at(-1)?.args.height === h,
      main_height,
    );
    const sent = await p.count("fit_popup");

    await p.page.getByRole("button", { name: "Settings" }).click();
    await p.status(make_status({ links: many }));
    await p.page.getByText("Share of new connections").waitFor();
    assert.equal(await popup_height(p), main_height);
    const body = p.page.locator(".settings-body");
    const [scroll, client] = await body.evaluate((el) => [el.scrollHeight, el.clientHeight]);
    assert.ok(scroll > client, "the settings body scrolls");
    await p.page.waitForTimeout(100);
    assert.equal(await p.count("fit_popup"), sent, "the popup keeps its height: nothing new is sent");
    assert.equal((await p.calls("fit_popup")).at(-1)!.args!.height, main_height);

    // Back on the main view, now with six networks: the popup grows once the pointer has left it.
    await p.page.getByRole("button", { name: "Back" }).click();
    await p.page.getByText("Add your networks together").waitFor();
    await pointer_leaves(p);
    await asked_height(p, (h) => h > main_height);
    await p.close();
  });

  test("a window shorter than the content: the switch and the footer in sight, the networks scroll", async () => {
    const links = Array.from({ length: 6 }, (_, i) =>
      make_link({ id: `eth${i}`, name: `Ethernet ${i + 1}`, rxRate: 1_000_000, share: 16, connections: 3 }),
    );
    const p = await PopupPage.open(shared.browser, shared.url, { get_status: { value: on_status({ links }) } }, { height: 420 });
    await p.page.getByText("Combining 6 networks").waitFor();
    // The whole content is asked for, not the height the window has.
    const wanted = await asked_height(p, (h) => h > 600);
    const box = async (selector: string) => (await p.page.locator(selector).first().boundingBox())!;
    assert.ok((await box(".popup")).height <= 420, "the page is no taller than its window");
    const master = p.page.getByRole("switch", { name: "Brindlemoor", exact: true });
    assert.ok((await master.boundingBox())!.y >= 0);
    const footer = await box(".footer");
    assert.ok(footer.y + footer.height <= 420, `the footer is in sight: ${JSON.stringify(footer)}`);
    const list = p.page.locator(".main-body");
    const [scroll, client] = await list.evaluate((el) => [el.scrollHeight, el.clientHeight]);
    assert.ok(scroll > client && client > 0, `the list scrolls: ${scroll} > ${client}`);
    // The last network is reached by scrolling, or by moving the keyboard focus to it.
    const last = p.page.getByRole("switch", { name: "Use Ethernet 6" });
    await last.focus();
    const seen = (await last.boundingBox())!;
    const pane = await box(".main-body");
    assert.ok(seen.y >= pane.y && seen.y + seen.height <= pane.y + pane.height, "focus scrolls it into sight");
    // Nothing of the wish is lost while the list scrolls, and the page asks for no other height.
    await p.page.waitForTimeout(100);
    assert.equal(await asked_height(p), wanted);
    await p.screenshot("main-window-too-short");
    await p.close();
  });

  test("pressing the switch keeps the window's height until the pointer leaves", async () => {
    const one = [make_link({ isDefault: true })];
    const p = await PopupPage.open(shared.browser, shared.url, {
      get_status: { value: make_status({ links: one }) },
      set_enabled: { hold: true },
    });
    await p.page.getByText("Add your networks together").waitFor();
    const off_height = await popup_height(p);
    await asked_height(p, (h) => h === off_height);
    // Turning on replaces the tall call to turn on with the smaller ring: the content gets shorter.
    await p.page.getByRole("switch", { name: "Brindlemoor", exact: true }).click();
    await p.release("set_enabled", { value: on_status({ links: [make_link({ isDefault: true, share: 100 })] }) });
    await p.page.getByText("On · using 1 network").waitFor();
    await p.page.waitForTimeout(100);
    assert.equal(await asked_height(p), off_height, "the window keeps its height under the pointer");
    assert.equal(await popup_height(p), off_height);
    const footer = (await p.page.locator(".footer").boundingBox())!;
    assert.equal(footer.y + footer.height, off_height, "the footer stays at the bottom");
    await pointer_leaves(p);
    const on_height = await asked_height(p, (h) => h < off_height);
    assert.equal(on_height, await popup_height(p));
    await p.close();
  });

  test("the keyboard focus moves into a view that opens and back to the button that opened it", async () => {
    const p = await PopupPage.open(shared.browser, shared.url, { get_status: { value: on_status() } });
    await p.page.getByText("Combining 3 networks").waitFor();
    const focused = () => p.page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? null);
    for (const [opener, title, leave] of [
      ["Settings", "Adaptive weighting", "Escape"],
      ["Connections", "No open connections right now.", "Escape"],
      ["Settings", "Adaptive weighting", "Back"],
    ] as const) {
      await p.page.getByRole("button", { name: opener }).focus();
      await p.page.keyboard.press("Enter");
      await p.page.getByText(title).waitFor();
      assert.equal(await focused(), "Back", `opening ${opener}`);
      await p.page.keyboard.press(leave === "Back" ? "Enter" : "Escape");
      await p.page.getByText("Combining 3 networks").waitFor();
      assert.equal(await focused(), opener, `after ${leave} from ${opener}`);
    }
    await p.close();
  });
});
