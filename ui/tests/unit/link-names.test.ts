import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { link_tooltip, name_parts } from "../../src/link-names";

describe("name_parts", () => {
  const dock = ["Docking station Ethernet 2", "Docking station Ethernet 10", "Docking station Ethernet"];
  const cases: [string, string, readonly string[], [string, string]][] = [
    ["a short number keeps the word before it", dock[0], dock, ["Docking station ", "Ethernet 2"]],
    ["numbers that share a digit", dock[1], dock, ["Docking station ", "Ethernet 10"]],
    ["a name that another one continues", dock[2], dock, ["Docking station ", "Ethernet"]],
    ["a long differing word alone", "USB adapter left", ["USB adapter right"], ["USB adapter ", "left"]],
    ["differing inside a word: that whole word", "Thunderbolt Bridge", ["Thunderbolt Bus"], ["Thunderbolt ", "Bridge"]],
    ["no other name alike: shortened at the end", "Wi-Fi", ["Ethernet", "iPhone"], ["Wi-Fi", ""]],
    ["alone", "Ethernet", [], ["Ethernet", ""]],
    ["equal names are not others", "Ethernet", ["Ethernet"], ["Ethernet", ""]],
    ["differing in the first word", "wlan0", ["wlan1"], ["wlan0", ""]],
    ["a short first word", "Ethernet 2", ["Ethernet 10"], ["Ethernet 2", ""]],
    ["signs between words", "Dock (port 3)", ["Dock (port 4)"], ["Dock (", "port 3)"]],
    ["letters and digits glued", "Docking station eth12", ["Docking station eth13"], ["Docking station ", "eth12"]],
  ];
  for (const [what, name, others, expected] of cases) {
    test(what, () => {
      const parts = name_parts(name, others);
      assert.deepEqual(parts, expected);
      assert.equal(parts.join(""), name);
    });
  }
});

describe("link_tooltip", () => {
  test("the whole name, with the description when it says more", () => {
    assert.equal(link_tooltip({ name: "Ethernet", description: "Intel(R) I219-V" }), "Ethernet\nIntel(R) I219-V");
    assert.equal(link_tooltip({ name: "Ethernet", description: "Ethernet" }), "Ethernet");
    assert.equal(link_tooltip({ name: "Ethernet", description: " " }), "Ethernet");
  });
});
