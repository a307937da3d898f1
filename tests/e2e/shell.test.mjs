// The real program, started as a user would start it, driven through its page's bridge.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { runAnotherCopy, runUntilExit, settingsRecord, sleep, startApp, waitFor } from "./harness.mjs";

const settings = settingsRecord;

const SESSION_KEYS = [
  "connected",
  "username",
  "org",
  "webdavUrl",
  "appUrl",
  "deviceName",
  "syncRoot",
  "syncZone",
  "notifications",
  "spaceId",
  "spaceKind",
  "spaceCount",
];

test("a first start shows the page, answers the session and writes no settings", async (t) => {
  const started = Date.now();
  const app = await startApp();
  t.after(() => app.stop());
  // A figure for the record, never a pass mark: process start to a usable bridge.
  t.diagnostic(`bridge ready ${Date.now() - started} ms after the start`);
  const times = await app.evaluate(`(async () => {
    const out = [];
    for (let i = 0; i < 30; i++) {
      const t = performance.now();
      await window.__LODERA__.invoke("get_session");
      out.push(performance.now() - t);
    }
    return out.sort((a, b) => a - b);
  })()`);
  const median = times[15].toFixed(2);
  t.diagnostic(`get_session round trip in the page: median ${median} ms, worst ${times[29].toFixed(1)} ms`);

  assert.equal(await app.evaluate("document.title"), "Lodera");
  assert.equal(await app.evaluate("location.origin + location.pathname"), "lodera://localhost/index.html");
  assert.equal(await app.evaluate("document.getElementById('root') !== null"), true);

  const session = await app.invoke("get_session");
  assert.equal(session.ok, true, JSON.stringify(session));
  assert.deepEqual(Object.keys(session.value), SESSION_KEYS);
  assert.equal(session.value.connected, false);
  assert.equal(session.value.spaceCount, 0);

  // Settings are read at start, never written back by it.
  assert.equal(app.readSettings(), null);
  assert.ok(existsSync(app.logPath), "the log file is opened at start");

  const shot = await app.screenshot("first-start");
  const png = readFileSync(shot);
  assert.equal(png.subarray(1, 4).toString(), "PNG");
  assert.ok(app.alive(), "the program runs on");
});

test("the shell's refusals come back as plain texts", async (t) => {
  const app = await startApp();
  t.after(() => app.stop());

  const cases = [
    ["get_Session", {}, "Command get_Session not found"],
    ["get_session ", {}, "Command get_session  not found"],
    ["get_sessio", {}, "Command get_sessio not found"],
    ["plugin:window|close", {}, "Command plugin:window|close not allowed by ACL"],
    ["plugin:process|exit", {}, "Command plugin:process|exit not allowed by ACL"],
    ["plugin:dialog|openx", {}, "Command plugin:dialog|openx not allowed by ACL"],
  ];
  for (const [command, args, text] of cases) {
    const answer = await app.invoke(command, args);
    assert.deepEqual(answer, { ok: false, error: text }, command);
  }

  // Every command taking arguments answers one of exactly two texts: "not found" while
  // its body is not in this build, else the refusal of the missing argument.
  const withArgs = [
    ["list_dir", "path"],
    ["switch_space", "id"],
    ["set_sync_zone", "path"],
    ["set_notifications", "enabled"],
    ["create_folder", "path"],
  ];
  await t.test("a missing argument is refused before the body runs", async (st) => {
    let bound = 0;
    for (const [command, key] of withArgs) {
      const answer = await app.invoke(command, {});
      const unbound = { ok: false, error: `Command ${command} not found` };
      if (answer.error === unbound.error) {
        assert.deepEqual(answer, unbound, command);
        continue;
      }
      assert.deepEqual(answer, {
        ok: false,
        error: `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`,
      }, command);
      bound += 1;
    }
    // Reported as skipped, not passed, while no such body is bound.
    if (bound === 0) st.skip("no command taking arguments is bound in this build");
  });
  assert.ok(app.alive());
});

test("a user name without a space id is logged at start and leaves the program not connected", async (t) => {
  const app = await startApp({ settings: settings({ username: "marie" }) });
  t.after(() => app.stop());

  const session = await app.invoke("get_session");
  assert.equal(session.ok, true);
  assert.equal(session.value.connected, false);
  assert.equal(session.value.username, "marie");
  const lines = app.readLog().split("\n").filter((l) => l.includes("compte sans espace"));
  assert.equal(lines.length, 1, app.readLog());
  const stamp = String.raw`^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]`;
  const line = String.raw`\[lodera_desktop_lib::commands\]\[ERROR\] compte sans espace : jeton introuvable$`;
  assert.match(lines[0], new RegExp(stamp + line));
});

test("a space whose token is not in the keyring starts not connected with one information line", async (t) => {
  const app = await startApp({ keyring: true, settings: settings({ username: "marie", spaceId: "0123456789abcdef" }) });
  t.after(() => app.stop());

  const session = await app.invoke("get_session");
  assert.equal(session.ok, true);
  assert.equal(session.value.connected, false);
  const lines = app.readLog().split("\n").filter((l) => l.includes("trousseau"));
  assert.deepEqual(
    lines.map((l) => l.replace(/^\[[^\]]*\]\[[^\]]*\]/, "")),
    ["[lodera_desktop_lib::commands][INFO] aucun jeton dans le trousseau pour l'espace 0123456789abcdef"],
  );
});

test("without a keyring service the start logs the failure and runs on", async (t) => {
  const app = await startApp({
    deadBus: true,
    settings: settings({ username: "marie", spaceId: "0123456789abcdef" }),
  });
  t.after(() => app.stop());

  const session = await app.invoke("get_session");
  assert.equal(session.value.connected, false);
  const lines = app.readLog().split("\n").filter((l) => l.includes("trousseau inaccessible"));
  assert.equal(lines.length, 1, app.readLog());
  assert.match(lines[0], /\[ERROR\] trousseau inaccessible : Trousseau système inaccessible : /);
});

test("a stored token restores the session at start, and never reaches the log", async (t) => {
  const token = "tok-e2e-7f3a9c";
  const app = await startApp({
    tokens: { "0123456789abcdef": token },
    settings: settings({ username: "marie", spaceId: "0123456789abcdef", spaceKind: "family", org: "Famille" }),
  });
  t.after(() => app.stop());

  const session = await app.invoke("get_session");
  assert.equal(session.ok, true);
  assert.equal(session.value.connected, true, app.readLog());
  assert.equal(session.value.username, "marie");
  assert.equal(session.value.spaceId, "0123456789abcdef");
  assert.ok(!app.readLog().includes(token));
  assert.ok(!app.stdout.includes(token));
  assert.ok(!JSON.stringify(session).includes(token));
});

test("a state database that cannot be opened stops the start", async () => {
  const ended = await runUntilExit({
    // The program's configuration folder is a file: nothing can be created in it.
    prepare: (folders) => writeFileSync(join(folders.config, "com.lodera.desktop"), "not a folder"),
  });
  assert.ok(ended.code !== 0 || ended.signal !== null, JSON.stringify(ended));
  assert.match(ended.stderr, /mise en route/);
});

test("the page reaches the shell services its views use", async (t) => {
  const app = await startApp();
  t.after(() => app.stop());

  assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: "0.2.0" });
  assert.deepEqual(await app.invoke("plugin:path|resolve_directory", { directory: 21 }), {
    ok: true,
    value: app.folders.home,
  });
  // A release is named by the number a check gave, and there is none yet.
  assert.deepEqual(
    await app.invoke("plugin:updater|download_and_install", { rid: 1, onEvent: "__CHANNEL__:1" }),
    { ok: false, error: "resource not found" },
  );
  // The window is not the page's to change.
  assert.deepEqual(await app.invoke("plugin:window|set_title", { value: "x" }), {
    ok: false,
    error: "Command plugin:window|set_title not allowed by ACL",
  });
  assert.equal(await app.evaluate("document.title"), "Lodera");
});

test("the page follows the sync events until it unlistens", async (t) => {
  const app = await startApp();
  t.after(() => app.stop());

  // As the page's bridge subscribes: one callback and one listener per event.
  const ids = await app.evaluate(`(async () => {
    window.__seen = [];
    const ids = {};
    for (const event of ["sync:status", "sync:activity", "sync:progress"]) {
      const handler = window.__LODERA__.callback((m) => window.__seen.push(m));
      ids[event] = await window.__LODERA__.invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler });
    }
    return ids;
  })()`);
  for (const id of Object.values(ids)) assert.equal(typeof id, "number");
  const seen = () => app.evaluate("window.__seen");

  // The program publishes the status of a run: with nothing configured, "disabled".
  const run = await app.invoke("sync_now");
  if (run.error === "Command sync_now not found") {
    t.diagnostic("sync_now is not bound yet: the status comes from the page's own emit");
    await app.invoke("plugin:event|emit", {
      event: "sync:status",
      payload: { phase: "disabled", message: null, lastSync: null },
    });
  } else {
    assert.deepEqual(run, { ok: true, value: null });
  }
  const status = await waitFor("a sync:status event", async () =>
    (await seen()).find((m) => m.event === "sync:status"),
  );
  assert.equal(status.id, ids["sync:status"]);
  assert.deepEqual(Object.keys(status.payload), ["phase", "message", "lastSync"]);
  assert.equal(status.payload.phase, "disabled");

  const progress = { name: "facture.pdf", direction: "down", done: 10, total: 100 };
  await app.invoke("plugin:event|emit", { event: "sync:progress", payload: progress });
  const got = await waitFor("a sync:progress event", async () =>
    (await seen()).find((m) => m.event === "sync:progress"),
  );
  assert.deepEqual(got.payload, progress);

  for (const [event, eventId] of Object.entries(ids)) {
    assert.deepEqual(await app.invoke("plugin:event|unlisten", { event, eventId }), { ok: true, value: null });
  }
  const before = (await seen()).length;
  await app.invoke("plugin:event|emit", { event: "sync:activity", payload: { kind: "uploaded" } });
  await app.invoke("get_session"); // answered after the event would have been delivered
  await sleep(200);
  assert.equal((await seen()).length, before, "nothing after unlisten");
});

test("a restart asked by the page starts the program again in the same process", async (t) => {
  const app = await startApp();
  t.after(() => app.stop());

  await app.evaluate("window.__before_restart = true");
  // The call never answers: the page goes with the process image. Asked a moment later,
  // so this evaluation's own answer gets out first.
  await app.evaluate(`setTimeout(() => window.__LODERA__.invoke("plugin:process|restart"), 100); true`);
  await app.reconnect();
  assert.equal(await app.evaluate("typeof window.__before_restart"), "undefined", "a fresh page");
  const session = await app.invoke("get_session");
  assert.equal(session.ok, true, JSON.stringify(session));
  assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: "0.2.0" });
  // The program's session ends with the program: still running means the restart kept the
  // process instead of leaving it.
  await sleep(300);
  assert.ok(app.alive(), "the same process runs on");
});

test("a second copy on the same profile hands over to the first and ends with status 0", async (t) => {
  const app = await startApp();
  t.after(() => app.stop());
  const logBefore = app.readLog();
  const second = await runAnotherCopy(app);
  assert.deepEqual({ code: second.code, signal: second.signal }, { code: 0, signal: null }, second.stderr);
  // It started nothing of its own: no log line, and the first copy runs on, answering.
  assert.equal(app.readLog(), logBefore);
  assert.equal(second.stdout, "");
  assert.ok(app.alive());
  const session = await app.invoke("get_session");
  assert.equal(session.ok, true, JSON.stringify(session));
});
