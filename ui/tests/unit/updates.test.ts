import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Progress, UpdateBridge, UpdateOffer } from "../../src/updates/bridge";
import { update_bridge } from "../../src/updates/bridge";
import { read_update_config } from "../../src/updates/config";
import { UpdateController, type UpdateState } from "../../src/updates/controller";
import { classify_update_error, update_error_message, update_percent } from "../../src/updates/errors";
import { progress_text } from "../../src/updates/progress";
import type { Transport } from "../../src/transport";
import built_in from "../../app-config.json";
import with_feed from "../fixtures/app-config.updates.json";

describe("update configuration", () => {
  test("the built-in configuration offers no updates", () => {
    assert.deepEqual(read_update_config(built_in), { feed: null, enabled: false, download_page: null });
  });
  test("a feed and a key enable updates; the release suffix is cut from the download page", () => {
    const c = read_update_config(with_feed);
    assert.equal(c.enabled, true);
    assert.equal(c.download_page, "https://updates.brindlemoor.test/releases");
  });
  test("a feed without a key, or a key without a feed, offers nothing; other feeds are shown whole", () => {
    const feed = (endpoints: unknown, pubkey: unknown) => read_update_config({ plugins: { updater: { endpoints, pubkey } } });
    assert.equal(feed(["https://x.test/latest.json"], "").enabled, false);
    assert.equal(feed([], "key").enabled, false);
    assert.equal(feed([""], "key").enabled, false);
    assert.equal(feed(["https://x.test/Latest/Download/latest.json"], "k").download_page, "https://x.test/Latest/Download/latest.json");
  });
});

describe("classify_update_error", () => {
  const cases: [unknown, string][] = [
    ["signature verification failed after the request timed out", "signature"],
    ["The update was signed for version 1.3.0 but the update endpoint announced version 1.4.0.", "signature"],
    ["invalid base64 in key", "signature"],
    ["the platform `linux-x86_64` was not found in the response `platforms` object", "noRelease"],
    ["None of the fallback platforms `a` were found in the response `platforms` object", "noRelease"],
    ["Could not fetch a valid release JSON from the remote", "noRelease"],
    ["Access Is Denied. (os error 5)", "permission"],
    ["the administrator prompt was cancelled", "permission"],
    ["read-only file system", "permission"],
    ["error sending request for url", "network"],
    ["operation timed out", "network"],
    ["Timeout while reading", "network"],
    ["server answered with status code 503", "network"],
    ["invalid TLS certificate", "network"],
    ["something odd", "other"],
    [new Error("disk full"), "other"],
  ];
  for (const [error, failure] of cases)
    test(`${String(error)} is ${failure}`, () => assert.equal(classify_update_error(error).failure, failure));
  test("the detail is the text as received", () => {
    assert.deepEqual(classify_update_error(new Error("Disk full")), { failure: "other", detail: "Disk full" });
  });
});

test("update_error_message, the first row that applies", () => {
  const m = (during: "check" | "install" | "restart", failure: Parameters<typeof update_error_message>[0]["failure"], detail = "") =>
    update_error_message({ during, failure, detail });
  assert.equal(m("restart", "network"), "The update is installed. Quit Brindlemoor from its tray icon and open it again to finish.");
  assert.equal(m("install", "signature"), "The download didn't pass the security check, so nothing was installed. Try again later.");
  assert.equal(m("check", "noRelease"), "There's no update for this PC yet. Try again later.");
  assert.equal(m("install", "permission"), "Brindlemoor couldn't replace itself. Allow the administrator prompt, then try again.");
  assert.equal(m("check", "network"), "Couldn't reach the update server. Check that you're online, then try again.");
  assert.equal(m("install", "network"), "The download stopped before it finished, so nothing was installed. Try again.");
  assert.equal(m("check", "other", "disk full"), "Something went wrong: Disk full.");
  assert.equal(m("check", "other", "disk full."), "Something went wrong: Disk full.");
  assert.equal(m("check", "other", ""), "Something went wrong: .");
});

test("update_percent and the progress text", () => {
  assert.equal(update_percent(5, null), null);
  assert.equal(update_percent(5, 0), null);
  assert.equal(update_percent(42, 100), 42);
  assert.equal(update_percent(999, 1000), 99);
  assert.equal(update_percent(1500, 1000), 100);
  assert.deepEqual(progress_text({ step: "downloading", version: "1.3.0", downloaded: 12_600_000, total: 30_000_000 }), {
    percent: 42,
    text: "42% · 12.6 MB of 30.0 MB",
  });
  assert.deepEqual(progress_text({ step: "downloading", version: "1.3.0", downloaded: 850_000, total: null }), {
    percent: null,
    text: "850 KB downloaded",
  });
  assert.deepEqual(progress_text({ step: "installing", version: "1.3.0" }), {
    percent: null,
    text: "Only a download signed by Brindlemoor is installed.",
  });
});

// A scripted updater: each check, install and restart answers as the test says; closes are counted.
class ScriptedOffer implements UpdateOffer {
  dismissed = 0;
  constructor(
    public version: string,
    public notes: string | null,
    private readonly run: (progress: (p: Progress) => void) => Promise<void> = async () => {},
  ) {}
  install(progress: (p: Progress) => void) {
    return this.run(progress);
  }
  async dismiss() {
    this.dismissed += 1;
  }
}

function scripted(checks: (() => Promise<UpdateOffer | null>)[], restart: () => Promise<void> = async () => {}) {
  let checked = 0;
  const bridge: UpdateBridge & { checked(): number } = {
    check: () => checks[Math.min(checked++, checks.length - 1)](),
    restart,
    checked: () => checked,
  };
  const states: UpdateState[] = [];
  const controller = new UpdateController(bridge, (s) => states.push(s));
  return { bridge, controller, states, steps: () => states.map((s) => s.step) };
}

describe("UpdateController", () => {
  test("a check that finds a release holds it; not now releases it and goes idle", async () => {
    const offer = new ScriptedOffer("1.3.0", "Faster");
    const { controller, steps } = scripted([async () => offer]);
    await controller.check();
    assert.deepEqual(controller.state, { step: "available", version: "1.3.0", notes: "Faster" });
    await controller.dismiss();
    assert.equal(offer.dismissed, 1);
    assert.deepEqual(steps(), ["checking", "available", "idle"]);
  });

  test("no release: upToDate, or idle for a quiet check; a failure is an error only when not quiet", async () => {
    const none = scripted([async () => null]);
    await none.controller.check();
    await none.controller.check(true);
    assert.deepEqual(none.steps(), ["checking", "upToDate", "checking", "idle"]);

    const failing = scripted([() => Promise.reject("error sending request")]);
    await failing.controller.check(true);
    assert.equal(failing.controller.state.step, "idle");
    await failing.controller.check();
    assert.deepEqual(failing.controller.state, {
      step: "error",
      during: "check",
      failure: "network",
      detail: "error sending request",
    });
  });

  test("a check while busy is ignored; a new successful check releases the offer held", async () => {
    const first = new ScriptedOffer("1.3.0", null);
    let answer!: (o: UpdateOffer | null) => void;
    const s = scripted([async () => first, () => new Promise((r) => (answer = r))]);
    await s.controller.check();
    const second = s.controller.check();
    await s.controller.check();
    assert.equal(s.bridge.checked(), 2);
    assert.equal(first.dismissed, 0, "the offer stays held while the check runs");
    answer(new ScriptedOffer("1.4.0", null));
    await second;
    assert.equal(first.dismissed, 1);
    assert.equal(s.controller.state.step, "available");
  });

  test("install reports progress, then installing, then restarts", async () => {
    let restarted = 0;
    const offer = new ScriptedOffer("1.3.0", null, async (progress) => {
      progress({ downloaded: 0, total: 200, finished: false });
      progress({ downloaded: 150, total: 200, finished: false });
      progress({ downloaded: 200, total: 200, finished: true });
    });
    const s = scripted([async () => offer], async () => void restarted++);
    await s.controller.check();
    await s.controller.install();
    assert.deepEqual(s.states.slice(2), [
      { step: "downloading", version: "1.3.0", downloaded: 0, total: null },
      { step: "downloading", version: "1.3.0", downloaded: 0, total: 200 },
      { step: "downloading", version: "1.3.0", downloaded: 150, total: 200 },
      { step: "installing", version: "1.3.0" },
      { step: "restarting", version: "1.3.0" },
    ]);
    assert.equal(restarted, 1);
    assert.equal(offer.dismissed, 0, "an installed offer is forgotten, not closed");
  });

  test("a failed install releases the offer; install and dismiss outside 'available' do nothing", async () => {
    const offer = new ScriptedOffer("1.3.0", null, () => Promise.reject(new Error("minisign: bad signature")));
    const s = scripted([async () => offer]);
    await s.controller.install();
    await s.controller.dismiss();
    assert.equal(s.states.length, 0);
    await s.controller.check();
    await s.controller.install();
    assert.equal(offer.dismissed, 1);
    assert.deepEqual(s.controller.state, {
      step: "error",
      during: "install",
      failure: "signature",
      detail: "minisign: bad signature",
    });
  });

  test("a failed restart keeps the installed version, so restart tries again", async () => {
    let attempts = 0;
    const s = scripted([async () => new ScriptedOffer("1.3.0", null)], async () => {
      attempts += 1;
      if (attempts === 1) throw new Error("could not spawn");
    });
    await s.controller.restart();
    assert.equal(s.states.length, 0, "nothing installed: restart does nothing");
    await s.controller.check();
    await s.controller.install();
    assert.deepEqual(s.controller.state, { step: "error", during: "restart", failure: "other", detail: "could not spawn" });
    await s.controller.restart();
    assert.deepEqual(s.controller.state, { step: "restarting", version: "1.3.0" });
    assert.equal(attempts, 2);
  });

  test("the automatic check is decided by the first known value only", async () => {
    const off = scripted([async () => new ScriptedOffer("1.3.0", null)]);
    off.controller.decide_auto_check(null);
    off.controller.decide_auto_check(false);
    off.controller.decide_auto_check(true);
    assert.equal(off.bridge.checked(), 0);

    const on = scripted([async () => null]);
    on.controller.decide_auto_check(true);
    on.controller.decide_auto_check(true);
    await new Promise((r) => setImmediate(r));
    assert.equal(on.bridge.checked(), 1);
    assert.equal(on.controller.state.step, "idle", "a quiet check that finds nothing shows nothing");
  });
});

describe("update_bridge", () => {
  function fake_transport(replies: Record<string, (args: Record<string, unknown> | undefined) => unknown>) {
    const calls: [string, Record<string, unknown> | undefined][] = [];
    const listeners = new Map<string, (p: unknown) => void>();
    const t: Transport = {
      async invoke(name, args) {
        calls.push([name, args]);
        const reply = replies[name];
        return reply ? reply(args) : null;
      },
      listen(event, cb) {
        listeners.set(event, cb);
        return () => listeners.delete(event);
      },
    };
    return { t, calls, listeners };
  }

  test("check passes its time limit and trims the notes", async () => {
    const f = fake_transport({ "plugin:updater|check": () => ({ rid: 7, version: "1.3.0", body: "  \n " }) });
    const offer = await update_bridge(f.t).check();
    assert.deepEqual(f.calls, [["plugin:updater|check", { timeout: 30000 }]]);
    assert.equal(offer?.version, "1.3.0");
    assert.equal(offer?.notes, null);
  });

  test("install: download with progress, stop the engine, install; dismiss closes what the offer holds", async () => {
    const reports: Progress[] = [];
    const f = fake_transport({
      "plugin:updater|check": () => ({ rid: 7, version: "1.3.0", body: "Notes" }),
      "plugin:updater|download": (args) => {
        const send = f.listeners.get(args!.onEvent as string)!;
        send({ event: "Started", data: { contentLength: 300 } });
        send({ event: "Progress", data: { chunkLength: 100 } });
        send({ event: "Progress", data: { chunkLength: 250 } });
        send({ event: "Finished" });
        return 9;
      },
    });
    const offer = (await update_bridge(f.t).check())!;
    await offer.install((p) => reports.push(p));
    assert.deepEqual(reports, [
      { downloaded: 0, total: 300, finished: false },
      { downloaded: 100, total: 300, finished: false },
      { downloaded: 350, total: 300, finished: false },
      { downloaded: 350, total: 300, finished: true },
    ]);
    const names = f.calls.map(([n]) => n);
    assert.deepEqual(names, [
      "plugin:updater|check",
      "plugin:updater|download",
      "prepare_update_install",
      "plugin:updater|install",
    ]);
    assert.equal(f.calls[1][1]!.timeout, 600000);
    assert.equal(f.calls[1][1]!.rid, 7);
    assert.deepEqual(f.calls[3][1], { updateRid: 7, bytesRid: 9 });
    assert.equal(f.listeners.size, 0, "the download's listener is removed");
    await offer.dismiss();
    assert.deepEqual(f.calls.slice(4), [["plugin:resources|close", { rid: 7 }]]);
  });

  test("a failed engine stop ends the install before the installer runs; dismiss then closes both", async () => {
    const f = fake_transport({
      "plugin:updater|check": () => ({ rid: 7, version: "1.3.0" }),
      "plugin:updater|download": () => 9,
      prepare_update_install: () => {
        throw "could not stop";
      },
    });
    const offer = (await update_bridge(f.t).check())!;
    await assert.rejects(offer.install(() => {}), (e) => e === "could not stop");
    assert.ok(!f.calls.some(([n]) => n === "plugin:updater|install"));
    await offer.dismiss();
    assert.deepEqual(f.calls.slice(-2), [
      ["plugin:resources|close", { rid: 9 }],
      ["plugin:resources|close", { rid: 7 }],
    ]);
  });

  test("restart asks the shell to restart the process", async () => {
    const f = fake_transport({});
    await update_bridge(f.t).restart();
    assert.deepEqual(f.calls, [["plugin:process|restart", undefined]]);
  });
});
