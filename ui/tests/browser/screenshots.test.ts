// Pictures of each view in its main states, 360 px wide, kept in the build folder for people to look at.
import { test } from "node:test";
import type { Status } from "../../src/types";
import { make_connection, make_link, make_status, on_status } from "../fixtures/status";
import { PopupPage, share_browser } from "./harness";

const shared = share_browser();

async function shot(name: string, status: Status, go?: (p: PopupPage) => Promise<void>, replies = {}) {
  const p = await PopupPage.open(shared.browser, shared.url, { get_status: { value: status }, ...replies });
  await p.page.locator(".footer").waitFor();
  if (go) await go(p);
  await p.page.waitForTimeout(500);
  await p.screenshot(name);
  await p.close();
}

const programs = ["firefox", "steam", "qbittorrent", "slack", "spotify", "code", "thunderbird", "zoom"];
const hosts = ["cdn.steamcontent.com", "github.com", "slack.com", "audio-ak.spotifycdn.com", null, "example.org"];

test("screenshots of each view", async () => {
  await shot("main-off", make_status());
  await shot("main-on-three-links", on_status());
  const down = on_status().links;
  down[1] = { ...down[1], health: "down", latencyMs: null, rxRate: 0, share: 0, connections: 0 };
  down[2] = { ...down[2], share: 48, rxRate: 3_900_000 };
  await shot("main-on-link-down", on_status({ links: down }));
  await shot("main-busy", make_status({ busy: true }));
  await shot("main-keyboard-focus", make_status(), async (p) => {
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.press("Tab");
  });
  await shot(
    "main-error",
    make_status({
      error: "Couldn't turn on: adding a route failed: the adapter is gone",
      links: [...make_status().links, make_link({ id: "eth1", name: "USB Ethernet", present: false })],
    }),
  );
  const rows = Array.from({ length: 40 }, (_, i) =>
    make_connection({
      id: i + 1,
      app: i % 7 === 3 ? null : programs[i % programs.length],
      proto: i % 9 === 4 ? "udp" : "tcp",
      host: hosts[i % hosts.length],
      destination: `104.16.${i}.${(i * 37) % 255}:443`,
      linkId: ["eth0", "wlan0", "usb0"][i % 3],
      linkName: ["Ethernet", "Wi-Fi", "iPhone"][i % 3],
      rxRate: Math.max(0, 2_400_000 - i * 61_000),
      txRate: i * 900,
    }),
  );
  await shot(
    "connections-many",
    on_status(),
    async (p) => {
      await p.page.getByRole("button", { name: "Connections" }).click();
      await p.page.getByText("40 open").waitFor();
    },
    { list_connections: { value: rows } },
  );
  await shot("connections-off", make_status(), async (p) => {
    await p.page.getByRole("button", { name: "Connections" }).click();
  });
  await shot("settings", on_status(), async (p) => {
    await p.page.getByRole("button", { name: "Settings" }).click();
    await p.page.getByText("Share of new connections").waitFor();
  });
  await shot("settings-dns-error", on_status(), async (p) => {
    await p.page.getByRole("button", { name: "Settings" }).click();
    await p.page.getByRole("button", { name: /DNS servers/ }).click();
    await p.page.getByRole("textbox", { name: "DNS servers" }).fill("1.1.1.1, dns.example");
    await p.page.keyboard.press("Enter");
    await p.page.getByText("Dns.example is not an IP address").waitFor();
  }, { set_option: { error: "dns.example is not an IP address" } });
});
