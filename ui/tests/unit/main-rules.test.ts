import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  footer_info,
  link_detail,
  network_rate,
  platform_name,
  ring_segments,
  RING_CIRCUMFERENCE,
  shown_links,
  status_line,
  type Pending,
} from "../../src/main-rules";
import type { Status } from "../../src/types";
import { make_link, make_status, on_status } from "../fixtures/status";

describe("status_line", () => {
  const cases: [string, Status, Pending, string, string][] = [
    ["pending on wins over the status", on_status(), "on", "Turning on…", "var(--text-3)"],
    ["pending off", make_status(), "off", "Turning off…", "var(--text-3)"],
    ["busy while off is turning on", make_status({ busy: true }), null, "Turning on…", "var(--text-3)"],
    ["busy while on is turning off", on_status({ busy: true }), null, "Turning off…", "var(--text-3)"],
    ["on with three links", on_status(), null, "Combining 3 networks", "var(--ok)"],
    [
      "on with one link in use",
      on_status({ links: [make_link(), make_link({ id: "w", enabled: false })] }),
      null,
      "On · using 1 network",
      "var(--ok)",
    ],
    ["on with none in use", on_status({ links: [] }), null, "Combining 0 networks", "var(--ok)"],
    ["on with an error", on_status({ error: "Brindlemoor stopped unexpectedly" }), null, "Combining 3 networks", "var(--warn)"],
    ["off names the default link and the platform", make_status(), null, "Off · Linux is using Ethernet only", "var(--text-3)"],
    ["off without a default link", make_status({ links: [make_link()] }), null, "Off", "var(--text-3)"],
    ["off with an error", make_status({ links: [], error: "Couldn't turn on: x" }), null, "Off", "var(--warn)"],
  ];
  for (const [name, status, pending, text, dot] of cases)
    test(name, () => assert.deepEqual(status_line(status, pending), { text, dot }));

  test("a down link in use still counts", () => {
    const links = [make_link(), make_link({ id: "b", health: "down" })];
    assert.equal(status_line(on_status({ links }), null).text, "Combining 2 networks");
  });
});

test("platform_name names the platform the status reports", () => {
  assert.equal(platform_name("windows"), "Windows");
  assert.equal(platform_name("linux"), "Linux");
  assert.equal(platform_name("freebsd"), "Freebsd");
});

test("link_detail", () => {
  const cases: [Parameters<typeof make_link>[0], string][] = [
    [{ present: false }, "Cable unplugged"],
    [{ present: false, kind: "wifi" }, "Not connected"],
    [{}, "192.168.1.20 · 12 ms"],
    [{ health: "down" }, "192.168.1.20 · No internet"],
    [{ latencyMs: null }, "192.168.1.20"],
    [{ address: null, latencyMs: null }, ""],
    [{ address: "", health: "down" }, "No internet"],
  ];
  for (const [over, text] of cases) assert.equal(link_detail(make_link(over)), text, JSON.stringify(over));
});

test("network_rate: the first state that holds decides", () => {
  const cases: [Parameters<typeof make_link>[0], boolean, string, string, boolean][] = [
    [{ present: false, enabled: true }, true, "—", "Not available", false],
    [{ rxRate: 1234, share: 0, connections: 1234 }, true, "1.2 KB/s", "0% · 1234 conn", true],
    [{ enabled: false }, true, "—", "Not used", false],
    [{ isDefault: true }, false, "12 ms", "Default route", false],
    [{ latencyMs: null }, false, "—", "Ready", false],
  ];
  for (const [over, live, value, label, bar] of cases)
    assert.deepEqual(network_rate(make_link(over), live), { value, label, bar }, JSON.stringify(over));
});

test("footer_info", () => {
  assert.equal(footer_info(on_status({ connections: 1234, todayBytes: 3_480_000_000 })), "1,234 connections · 3.5 GB today");
  assert.equal(footer_info(on_status({ connections: 1, todayBytes: 0 })), "1 connection · 0 B today");
  assert.equal(footer_info(make_status()), "3 networks ready");
  assert.equal(footer_info(make_status({ links: [make_link({ present: false })] })), "0 networks ready");
  const hidden = make_status({ links: [make_link()], settings: { ...make_status().settings, hideUnavailable: true } });
  assert.equal(footer_info(hidden), "1 network ready");
});

test("shown_links hides absent links only when asked", () => {
  const links = [make_link({ id: "a" }), make_link({ id: "b", present: false })];
  const base = make_status({ links });
  assert.equal(shown_links(base).length, 2);
  assert.deepEqual(
    shown_links({ ...base, settings: { ...base.settings, hideUnavailable: true } }).map((l) => l.id),
    ["a"],
  );
});

describe("ring_segments", () => {
  const near = (a: number, b: number) => assert.ok(Math.abs(a - b) < 0.01, `${a} is not ${b}`);

  test("two halves: each followed by a 4-unit gap", () => {
    const [a, b] = ring_segments([50, 50], RING_CIRCUMFERENCE, 4);
    near(a.length, 167.53);
    near(a.start, 0);
    near(b.length, 167.53);
    near(b.start, 171.53);
    near(b.start + b.length + 4, RING_CIRCUMFERENCE);
  });

  test("one link at 100% closes the circle without a gap", () => {
    const [a] = ring_segments([100], RING_CIRCUMFERENCE, 4);
    near(a.length, RING_CIRCUMFERENCE);
    assert.equal(a.start, 0);
  });

  test("a share of 0 is an empty segment that adds no gap", () => {
    const [a, zero, b] = ring_segments([60, 0, 40], 100, 4);
    assert.deepEqual(zero, { length: 0, start: a.length + 4 });
    near(a.length, 55.2);
    near(b.start, 59.2);
    near(b.length, 36.8);
  });

  test("one visible share among zeros gets no gap; shares short of 100 leave the track bare", () => {
    assert.deepEqual(ring_segments([0, 30], 100, 4), [
      { length: 0, start: 0 },
      { length: 30, start: 0 },
    ]);
    const [a, b] = ring_segments([40, 40], 100, 4);
    near(b.start + b.length, 77.6);
    near(a.length, 36.8);
  });

  test("no links: no segments", () => assert.deepEqual(ring_segments([], RING_CIRCUMFERENCE, 4), []));
});
