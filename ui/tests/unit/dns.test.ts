import assert from "node:assert/strict";
import { test } from "node:test";
import { split_dns } from "../../src/dns";

test("split_dns cuts at every run of blanks and commas and drops empty pieces", () => {
  const cases: [string, string[]][] = [
    ["1.1.1.1  8.8.8.8, 9.9.9.9", ["1.1.1.1", "8.8.8.8", "9.9.9.9"]],
    [",1.1.1.1,", ["1.1.1.1"]],
    [" , ,, ", []],
    ["", []],
    ["2606:4700:4700::1111,\t dns.example", ["2606:4700:4700::1111", "dns.example"]],
    ["1.1.1.1\n8.8.8.8", ["1.1.1.1", "8.8.8.8"]],
  ];
  for (const [text, pieces] of cases) assert.deepEqual(split_dns(text), pieces, JSON.stringify(text));
});
