import assert from "node:assert/strict";
import { test } from "node:test";
import { color_of, kind_color, link_colors } from "../../src/colors";
import type { LinkKind } from "../../src/types";

const link = (id: string, name: string, kind: LinkKind) => ({ id, name, kind });

test("kind_color by kind", () => {
  const cases: [string, string][] = [
    ["wifi", "var(--net-wifi)"],
    ["phone", "var(--net-phone)"],
    ["cellular", "var(--net-phone)"],
    ["ethernet", "var(--net-eth)"],
    ["other", "var(--text-3)"],
    ["bluetooth", "var(--text-3)"],
  ];
  for (const [kind, color] of cases) assert.equal(kind_color(kind), color);
});

test("link_colors: the kind colour goes to the first link in name order, later ones take alternates in turn", () => {
  const colors = link_colors([
    link("w", "Wi-Fi", "wifi"),
    link("e2", "Ethernet 2", "ethernet"),
    link("p", "iPhone", "phone"),
    link("e", "Ethernet", "ethernet"),
    link("c", "Cellular", "cellular"),
  ]);
  assert.deepEqual(Object.fromEntries(colors), {
    c: "var(--net-phone)",
    e: "var(--net-eth)",
    e2: "var(--net-alt-1)",
    p: "var(--net-alt-2)",
    w: "var(--net-wifi)",
  });
});

test("link_colors compares numbers inside names by value", () => {
  const colors = link_colors([link("a", "Ethernet 10", "ethernet"), link("b", "Ethernet 2", "ethernet")]);
  assert.equal(colors.get("b"), "var(--net-eth)");
  assert.equal(colors.get("a"), "var(--net-alt-1)");
});

test("link_colors: three links of another kind, equal names ordered by id, alternates wrap after four", () => {
  const others = link_colors([link("z", "Tap", "other"), link("y", "Tap", "other"), link("x", "Bridge", "other")]);
  assert.deepEqual(Object.fromEntries(others), {
    x: "var(--text-3)",
    y: "var(--net-alt-1)",
    z: "var(--net-alt-2)",
  });
  const many = link_colors(["A", "B", "C", "D", "E", "F"].map((n) => link(n, `Wi-Fi ${n}`, "wifi")));
  assert.deepEqual([...many.values()], [
    "var(--net-wifi)",
    "var(--net-alt-1)",
    "var(--net-alt-2)",
    "var(--net-alt-3)",
    "var(--net-alt-4)",
    "var(--net-alt-1)",
  ]);
});

test("color_of falls back to the muted colour for a link the map lacks", () => {
  const colors = link_colors([link("a", "A", "wifi")]);
  assert.equal(color_of(colors, "a"), "var(--net-wifi)");
  assert.equal(color_of(colors, "gone"), "var(--text-3)");
  assert.equal(color_of(colors, null), "var(--text-3)");
});
