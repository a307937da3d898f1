// The single-file commands from the page's bridge, on the real program connected to a
// real WebDAV server (Apache with mod_dav, started by scripts/vault).

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { sourceDir, startApp, waitFor } from "./harness.mjs";

const TOKEN = "tok-files-e2e-41c7";
const SPACE = "0123456789abcdef";

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

// Starts scripts/vault on a folder of our own; stop() ends it (its trap stops Apache).
async function startVault() {
  const data = mkdtempSync(join(tmpdir(), "lodera-e2e-vault-"));
  chmodSync(data, 0o755);
  mkdirSync(join(data, "Documents"));
  const port = await freePort();
  const child = spawn(
    "bash",
    [join(sourceDir, "scripts/vault"), "--port", String(port), "--user", "marie", "--dir", data],
    { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, LODERA_BUILD_DIR: "/nonexistent", LODERA_VAULT_PASSWORD: TOKEN } },
  );
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  await waitFor("the vault", () => out.includes("WebDAV vault running") || child.exitCode !== null, 20000);
  if (child.exitCode !== null) throw new Error(`the vault did not start:\n${out}`);
  return {
    url: `http://127.0.0.1:${port}`,
    data,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      rmSync(data, { recursive: true, force: true });
    },
  };
}

function settings(vault, overrides = {}) {
  return {
    webdavUrl: vault.url,
    appUrl: "https://app.example.invalid",
    username: "marie",
    org: "Famille",
    syncRoot: null,
    syncZone: null,
    deviceName: "Poste de test",
    forcedWritable: [],
    forcedReadonly: [],
    notifications: true,
    spaceId: SPACE,
    spaceKind: "family",
    orgId: null,
    spaceDb: null,
    dormant: [],
    ...overrides,
  };
}

test("the file commands reach the vault from the page's bridge", async (t) => {
  const vault = await startVault();
  t.after(() => vault.stop());
  // The system opener is replaced by one that writes down the arguments it was given.
  const bin = mkdtempSync(join(tmpdir(), "lodera-e2e-opener-"));
  t.after(() => rmSync(bin, { recursive: true, force: true }));
  const opened = join(bin, "opened.txt");
  writeFileSync(
    join(bin, "xdg-open"),
    `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done >>"${opened}"\n`,
    { mode: 0o755 },
  );
  const app = await startApp({
    tokens: { [SPACE]: TOKEN },
    settings: settings(vault),
    env: { PATH: `${bin}:${process.env.PATH}` },
  });
  t.after(() => app.stop());
  const session = await app.invoke("get_session");
  assert.equal(session.value?.connected, true, app.readLog());

  // Remote folders.
  assert.deepEqual(await app.invoke("create_folder", { path: "/Documents/Été" }), { ok: true, value: null });
  assert.deepEqual(await app.invoke("create_folder", { path: "/Documents/Été" }), {
    ok: false,
    error: { code: "already_exists", message: "La cible existe déjà." },
  });
  assert.deepEqual(await app.invoke("rename_entry", { from: "/Documents/Été", to: "/Documents/Hiver" }), {
    ok: true,
    value: null,
  });

  // Transfers: a local file up, then down into the Downloads folder.
  const local = join(app.folders.root, "rapport.txt");
  writeFileSync(local, "Bonjour de Lodera\n");
  assert.deepEqual(await app.invoke("upload_file", { folder: "/Documents/Hiver/", localPath: local }), {
    ok: true,
    value: "/Documents/Hiver/rapport.txt",
  });
  assert.equal(readFileSync(join(vault.data, "Documents/Hiver/rapport.txt"), "utf8"), "Bonjour de Lodera\n");

  const listing = await app.invoke("list_dir", { path: "/Documents/Hiver" });
  assert.equal(listing.ok, true, JSON.stringify(listing));
  assert.equal(listing.value.length, 1);
  assert.deepEqual(Object.keys(listing.value[0]), ["path", "name", "isDir", "size", "lastModified"]);
  assert.equal(listing.value[0].size, 18);

  const downloaded = await app.invoke("download_file", { path: "/Documents/Hiver/rapport.txt" });
  assert.equal(downloaded.ok, true, JSON.stringify(downloaded));
  assert.ok(downloaded.value.endsWith("/Downloads/rapport.txt"), downloaded.value);
  assert.equal(readFileSync(downloaded.value, "utf8"), "Bonjour de Lodera\n");
  assert.ok(!existsSync(downloaded.value + ".lodera-part"));

  // Opening: a copy in the preview cache, handed to the opener as one absolute path.
  const cache = join(app.folders.data, "com.lodera.desktop/apercu/rapport.txt");
  assert.deepEqual(await app.invoke("open_file", { path: "/Documents/Hiver/rapport.txt" }), { ok: true, value: cache });
  await waitFor("the opener", () => existsSync(opened), 5000);
  assert.equal(readFileSync(opened, "utf8"), `${cache}\n`);
  assert.equal(statSync(cache).mode & 0o111, 0, "a downloaded file is never executable");

  // Previews.
  assert.deepEqual(await app.invoke("preview_file", { path: "/Documents/Hiver/rapport.txt" }), {
    ok: true,
    value: { kind: "text", text: "Bonjour de Lodera\n", truncated: false },
  });
  assert.deepEqual(await app.invoke("preview_file", { path: "/Documents/Hiver/rapport.docx" }), {
    ok: true,
    value: { kind: "unsupported" },
  });
  assert.deepEqual(await app.invoke("preview_file", { path: "/Documents/absent.pdf" }), {
    ok: false,
    error: { code: "not_found", message: "Introuvable." },
  });

  assert.deepEqual(await app.invoke("delete_entry", { path: "/Documents/Hiver" }), { ok: true, value: null });
  assert.ok(!existsSync(join(vault.data, "Documents/Hiver")));

  const log = app.readLog();
  assert.ok(!log.includes(TOKEN), "the token never reaches the log");
  assert.match(log, /\[lodera_desktop_lib::webdav\]\[INFO\] MKCOL http:\/\/127\.0\.0\.1:\d+\/Documents\/%C3%89t%C3%A9 → 201 Created/);
});
