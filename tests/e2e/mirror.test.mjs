// The mirror as a user gets it: the real program under Xvfb, a real Apache vault, a real
// keyring and the fake service, driven through the page's bridge.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  removeFolder,
  settingsRecord,
  sourceDir,
  startApp,
  startFakeService,
  startVault,
  waitFor,
  withTestBrowser,
} from "./harness.mjs";

const TOKEN = "jeton-e2e-0123456789";
const here = join(sourceDir, "tests", "e2e");

// These runs keep notifications off.
const settings = (overrides) => settingsRecord({ notifications: false, ...overrides });

// The program on the vault, once its page has shown its first view: a page still loading
// would ask for the session after the test has connected, and would then pick the only
// writable zone by itself, racing the test's own choice.
async function startMirrorApp(t, vault) {
  const app = await startApp({ settings: settings({ webdavUrl: vault.webdavUrl, appUrl: vault.appUrl }), keyring: true });
  t.after(() => app.stop());
  await waitFor("the page's first view", () => app.evaluate(`document.querySelector("h1") !== null`), 15000);
  return app;
}

// Every sync event the page receives, kept in the page. Answers the shell's refusal
// when the page may not listen to events.
async function listenToSyncEvents(app) {
  return app.evaluate(`(async () => {
    window.__seen = [];
    try {
      for (const name of ["sync:status", "sync:activity", "sync:progress"]) {
        const handler = window.__LODERA__.callback((message) => window.__seen.push({ name, payload: message.payload }));
        await window.__LODERA__.invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler });
      }
      return null;
    } catch (refusal) {
      return String(refusal);
    }
  })()`);
}

const seenEvents = (app) => app.evaluate("window.__seen");

const BUSY = "Une synchronisation est en cours. Réessayez dans un instant.";

// Calls a command as the page would: a change refused because a run is under way is
// tried again a moment later.
async function ok(app, command, args) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const answer = await app.invoke(command, args, 30000);
    if (answer.ok) return answer.value;
    if (answer.error?.message !== BUSY || Date.now() > deadline) {
      assert.fail(`${command}: ${JSON.stringify(answer.error)}`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
}

function remoteFile(vault, path) {
  const file = join(vault.data, path);
  return existsSync(file) ? readFileSync(file, "utf8") : null;
}

async function putRemote(vault, path, body) {
  const auth = Buffer.from(`demo:${TOKEN}`).toString("base64");
  const res = await fetch(`${vault.webdavUrl}${path}`, { method: "PUT", body, headers: { Authorization: `Basic ${auth}` } });
  assert.ok(res.status === 201 || res.status === 204, `PUT ${path}: ${res.status}`);
}

test("a token connects, and the folder and the zone stay in step both ways", async (t) => {
  const vault = await startVault(t, TOKEN);
  const app = await startMirrorApp(t, vault);
  const listenRefused = await listenToSyncEvents(app);

  const refused = await app.invoke("connect_with_token", { username: "demo", token: "pas-le-bon" }, 30000);
  assert.deepEqual(refused, {
    ok: false,
    error: { code: "unauthorized", message: "Identifiants refusés. Le jeton a peut-être été révoqué." },
  });
  const before = app.readSettings();
  assert.equal(JSON.parse(before).spaceId, null, "a refused token stores nothing");
  assert.deepEqual(await ok(app, "list_spaces"), []);

  const session = await ok(app, "connect_with_token", { username: "  demo ", token: ` ${TOKEN}\n` });
  assert.equal(session.connected, true);
  assert.equal(session.username, "demo");
  assert.equal(session.org, "Famille Martin");
  assert.equal(session.spaceKind, "family");
  assert.match(session.spaceId, /^[0-9a-f]{16}$/);
  assert.equal(JSON.parse(app.readSettings()).spaceId, session.spaceId);
  assert.ok(!app.readLog().includes(TOKEN), "the token never reaches the log");

  const local = join(app.folders.home, "Lodera");
  mkdirSync(local);
  writeFileSync(join(local, "deja-la.txt"), "présent avant");
  await ok(app, "set_sync_zone", { path: "/Documents" });
  const rooted = await ok(app, "set_sync_root", { path: local, adopt: false });
  assert.equal(rooted.syncRoot, local);

  // The first run brings the existing file up and marks the folder.
  await waitFor("the first upload", () => remoteFile(vault, "Documents/deja-la.txt") === "présent avant", 30000);
  assert.ok(existsSync(join(local, ".lodera-owner")));

  // A local change is taken up within seconds (watcher and loop).
  // Large enough for the page to be shown its progress.
  const big = "x".repeat(1536 * 1024);
  const sent = Date.now();
  writeFileSync(join(local, "gros.txt"), big);
  await waitFor("the watcher's upload", () => remoteFile(vault, "Documents/gros.txt")?.length === big.length, 20000);
  t.diagnostic(`local change on the server after ${Date.now() - sent} ms`);

  // A change on the server comes down with the loop's idle run, within a minute.
  const put = Date.now();
  await putRemote(vault, "/Documents/du-serveur.txt", "venu du coffre");
  await waitFor(
    "the loop's download",
    () => existsSync(join(local, "du-serveur.txt")) && readFileSync(join(local, "du-serveur.txt"), "utf8") === "venu du coffre",
    75000,
    250,
  );
  t.diagnostic(`server change in the folder after ${Date.now() - put} ms`);

  if (listenRefused) {
    // The page gets the events once the shell grants it "plugin:event|listen".
    assert.match(listenRefused, /not allowed by ACL/);
    t.todo(`events in the page: ${listenRefused}`);
    return;
  }
  const seen = await seenEvents(app);
  const names = new Set(seen.map((e) => e.name));
  assert.ok(names.has("sync:status") && names.has("sync:activity") && names.has("sync:progress"), [...names].join());
  const phases = seen.filter((e) => e.name === "sync:status").map((e) => e.payload.phase);
  assert.ok(phases.includes("syncing") && phases.includes("idle"), phases.join());
  // Settled changes come in batches, oldest first.
  const activity = seen
    .filter((e) => e.name === "sync:activity")
    .flatMap((e) => e.payload)
    .map((a) => `${a.kind} ${a.path}`);
  assert.ok(activity.includes("uploaded /Documents/gros.txt"), activity.join("\n"));
  assert.ok(activity.includes("downloaded /Documents/du-serveur.txt"), activity.join("\n"));
  const progress = seen.filter((e) => e.name === "sync:progress" && e.payload.name === "gros.txt");
  assert.ok(progress.length > 0 && progress.at(-1).payload.direction === "up");
  assert.equal(progress.at(-1).payload.done, big.length);

  const status = await ok(app, "get_sync_status");
  assert.equal(status.phase, "idle");
  assert.equal(typeof status.lastSync, "number");
});

test("a read-only zone keeps the local file; spaces switch back and forth; disconnect", async (t) => {
  const vault = await startVault(t, TOKEN);
  const app = await startMirrorApp(t, vault);

  const first = await ok(app, "connect_with_token", { username: "demo", token: TOKEN });
  const readOnly = join(app.folders.home, "Lecture");
  mkdirSync(readOnly);
  writeFileSync(join(readOnly, "a-moi.txt"), "local");
  await ok(app, "set_sync_zone", { path: "/LectureSeule" });
  await ok(app, "set_sync_root", { path: readOnly, adopt: false });
  const failed = await waitFor("the read-only failure", async () => {
    const status = await ok(app, "get_sync_status");
    return status.phase === "error" ? status : null;
  }, 30000);
  assert.equal(failed.message, "Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette organisation.");
  assert.equal(readFileSync(join(readOnly, "a-moi.txt"), "utf8"), "local");
  assert.equal(remoteFile(vault, "LectureSeule/a-moi.txt"), null);
  const db = join(app.folders.config, "com.lodera.desktop", JSON.parse(app.readSettings()).spaceDb);
  const rows = await new Promise((resolve) => {
    const q = spawn("sqlite3", [db, "SELECT count(*) FROM entries WHERE path LIKE '/LectureSeule/a-moi%'"]);
    let text = "";
    q.stdout.on("data", (d) => (text += d));
    q.on("exit", () => resolve(text.trim()));
  });
  assert.equal(rows, "0", "no row for a file that could not go up");

  // A second space of the same account: the service is unreachable at this address, so
  // the key comes from the token and no known space matches.
  await ok(app, "set_hosts", { webdavUrl: vault.webdavUrl, appUrl: "http://127.0.0.1:1" });
  const second = await ok(app, "connect_with_token", { username: "demo", token: TOKEN });
  assert.notEqual(second.spaceId, first.spaceId);
  assert.equal(second.spaceCount, 2);
  assert.equal(second.syncRoot, null);
  const local = join(app.folders.home, "Deuxieme");
  mkdirSync(local);
  await ok(app, "set_sync_zone", { path: "/Documents" });
  await ok(app, "set_sync_root", { path: local, adopt: false });

  const back = await ok(app, "switch_space", { id: first.spaceId });
  assert.equal(back.syncRoot, readOnly);
  assert.equal(back.syncZone, "/LectureSeule");
  assert.equal(JSON.parse(app.readSettings()).spaceDb, `state-${first.spaceId}.db`);
  const again = await ok(app, "switch_space", { id: second.spaceId });
  assert.equal(again.syncRoot, local);
  assert.equal(again.syncZone, "/Documents");
  assert.equal(JSON.parse(app.readSettings()).spaceDb, `state-${second.spaceId}.db`);

  const onto = await ok(app, "disconnect");
  assert.equal(onto.spaceId, first.spaceId);
  assert.equal(onto.connected, true);
  assert.equal(onto.spaceCount, 1);
  const last = await ok(app, "disconnect");
  assert.equal(last.connected, false);
  assert.equal(last.spaceCount, 0);
  assert.equal(last.syncRoot, readOnly, "the folder stays chosen");
  assert.deepEqual(await ok(app, "list_spaces"), []);
});

async function pairingApp(t, vault, serviceArgs) {
  const appUrl = await startFakeService(t, TOKEN, serviceArgs);
  // The browser's log and the page it read (browser.log.page), removed once the program
  // and what it started have ended.
  const folder = mkdtempSync(join(tmpdir(), "lodera-e2e-browser-"));
  const log = join(folder, "browser.log");
  let app;
  try {
    app = await startApp({
      settings: settings({ webdavUrl: vault.webdavUrl, appUrl: `${appUrl}/`, deviceName: "Poste de Léa" }),
      keyring: true,
      prepare: (folders) => withTestBrowser(folders, log),
      env: { BROWSER: join(here, "test-browser.sh"), LODERA_E2E_BROWSER_LOG: log },
    });
  } catch (err) {
    removeFolder(folder);
    throw err;
  }
  t.after(async () => {
    await app.stop();
    removeFolder(folder);
  });
  return { app, log, appUrl };
}

test("the browser pairing connects through the desktop's browser", async (t) => {
  const vault = await startVault(t, TOKEN);
  const { app, log, appUrl } = await pairingApp(t, vault, ["--pair-token", TOKEN, "--pair-username", "demo", "--pair-org", "Chez nous"]);
  const session = await ok(app, "connect_with_browser");
  assert.equal(session.connected, true);
  assert.equal(session.username, "demo");
  assert.equal(session.org, "Famille Martin", "the service's name wins over the callback's");
  // The browser logs the callback's status once it has read the page, which may be after
  // the program has answered.
  await waitFor("the callback in the browser's log", () => /^callback \d+$/m.test(readFileSync(log, "utf8")));
  const seen = readFileSync(log, "utf8");
  assert.match(seen, new RegExp(`^open ${appUrl}/fr/device\\?port=\\d+&state=[0-9a-f]{64}&name=Poste%20de%20L%C3%A9a$`, "m"));
  assert.match(seen, /^favicon 404$/m);
  assert.match(seen, /^callback 200$/m);
  assert.match(readFileSync(`${log}.page`, "utf8"), /Appareil autorisé\. Vous pouvez fermer cet onglet et revenir à Lodera\./);
  assert.ok(!app.readLog().includes(TOKEN));
});

test("the browser pairing refuses a forged state and an answer without user name", async (t) => {
  const vault = await startVault(t, TOKEN);
  const cases = [
    [["--pair-token", TOKEN, "--pair-username", "demo", "--pair-state", "0".repeat(64)], "callback 400",
      { code: "other", message: "La réponse du navigateur ne correspond pas à la demande (état invalide)." }],
    [["--pair-token", TOKEN], "callback 400",
      { code: "protocol", message: "Réponse WebDAV illisible : callback sans username" }],
  ];
  for (const [args, line, error] of cases) {
    const { app, log } = await pairingApp(t, vault, args);
    const answer = await app.invoke("connect_with_browser", {}, 30000);
    assert.deepEqual(answer, { ok: false, error });
    // The browser logs the status once it has read the page, which may be after the
    // program has answered.
    await waitFor(`"${line}" in the browser's log`, () => new RegExp(`^${line}$`, "m").test(readFileSync(log, "utf8")));
    assert.equal((await ok(app, "get_session")).connected, false);
    await app.stop();
  }
});
