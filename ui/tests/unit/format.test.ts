import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { count_label, error_text, format_bytes_text, format_rate, format_rate_text } from "../../src/format";

describe("format_bytes", () => {
  const cases: [number, string][] = [
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1.0 KB"],
    [1234, "1.2 KB"],
    [1250, "1.3 KB"],
    [1450, "1.4 KB"],
    [99_949, "99.9 KB"],
    [99_950, "100.0 KB"],
    [100_000, "100 KB"],
    [999_499, "999 KB"],
    [999_500, "1.0 MB"],
    [1_500_000, "1.5 MB"],
    [1e12, "1.0 TB"],
    [1e15, "1000 TB"],
    [2.5e18, "2500000 TB"],
    [-5, "0 B"],
  ];
  for (const [bytes, text] of cases) test(`${bytes} gives ${text}`, () => assert.equal(format_bytes_text(bytes), text));
});

test("format_rate adds /s to the unit and keeps the two parts apart", () => {
  assert.equal(format_rate_text(1234), "1.2 KB/s");
  assert.equal(format_rate_text(0), "0 B/s");
  assert.deepEqual(format_rate(12_345_678), { value: "12.3", unit: "MB/s" });
});

test("count_label groups digits the en-US way and takes the singular only for 1", () => {
  const cases: [number, string, string][] = [
    [1, "network", "1 network"],
    [0, "network", "0 networks"],
    [2, "connection", "2 connections"],
    [1234, "connection", "1,234 connections"],
    [1_234_567, "connection", "1,234,567 connections"],
  ];
  for (const [n, word, text] of cases) assert.equal(count_label(n, word), text);
});

test("error_text upper-cases the first character of any rejection and keeps the rest", () => {
  assert.equal(error_text("the administrator prompt was cancelled"), "The administrator prompt was cancelled");
  assert.equal(error_text(new Error("no network eth9")), "No network eth9");
  assert.equal(error_text({ message: "couldn't turn on: x" }), "Couldn't turn on: x");
  assert.equal(error_text(""), "");
  assert.equal(error_text(42), "42");
  assert.equal(error_text("1.2.3.x is not an IP address"), "1.2.3.x is not an IP address");
});
