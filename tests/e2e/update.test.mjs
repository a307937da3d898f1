// Self-update inside the real program: an earlier release (`lodera_previous`, 0.1.0)
// finds the real `lodera` offered on a loopback release host, signed with the test's key,
// installs it over itself and comes back as the new version. A release whose signature
// does not hold leaves the program as it was. Run from a stand-in for an AppImage (a
// folder playing the image's mount, APPDIR and APPIMAGE set as the AppImage runtime
// sets them), it installs over the image and restarts from the image; a plain build that
// merely inherited those variables from another program's AppImage leaves that image be.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createReadStream, copyFileSync, chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binary, buildDir, startApp, waitFor } from "./harness.mjs";

const updateDir = join(buildDir, "e2e-update");
const setup = JSON.parse(readFileSync(join(updateDir, "setup.json"), "utf8"));
const previous = join(buildDir, "lodera_previous");
const signer = join(buildDir, "lodera_release_signer");
const SPACE = "0123456789abcdef";

function sha256(file) {
  return createHash("sha256").update(readFileSync(file)).digest("hex");
}

// Each release's files are published under names that carry its version.
const PLAIN = `lodera_${setup.version}_x86_64`;
const IMAGE = `Lodera_${setup.version}_x86_64.AppImage`;

// A copy of `file` named `name` in a folder of its own, and its signature, which names
// the file as published.
function published(t, file, name) {
  const folder = mkdtempSync(join(tmpdir(), "lodera-e2e-release-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const copy = join(folder, name);
  copyFileSync(file, copy);
  return { file: copy, signature: execFileSync(signer, ["sign", updateDir, copy], { encoding: "utf8" }) };
}

// The release host on the port the earlier release asks: the manifest naming version
// `setup.version` and one file under `name`, or one file per member of `platforms`
// ({member: {file, name}}).
async function releaseHost(file, signature, platforms = null, name = PLAIN) {
  const files = new Map([[`/${name}`, file]]);
  const members = { "linux-x86_64": { url: `http://127.0.0.1:${setup.port}/${name}`, signature } };
  for (const [member, release] of Object.entries(platforms ?? {})) {
    files.set(`/${release.name}`, release.file);
    members[member] = { url: `http://127.0.0.1:${setup.port}/${release.name}`, signature: release.signature };
  }
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ url: req.url, accept: req.headers.accept });
    if (req.url === "/latest.json") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(
        JSON.stringify({
          version: setup.version,
          notes: "Version de test",
          pub_date: "2026-12-17T08:00:00Z",
          platforms: members,
        }),
      );
      return;
    }
    if (files.has(req.url)) {
      const served = files.get(req.url);
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": statSync(served).size });
      createReadStream(served).pipe(res);
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(setup.port, "127.0.0.1", ok);
  });
  return { server, requests, close: () => new Promise((ok) => server.close(ok)) };
}

// The earlier release in a folder of its own, the dashboard set up, as a user has it.
// `layout(folder)` may lay it out otherwise: it answers {binary, env}.
async function startPrevious(t, layout = null) {
  const folder = mkdtempSync(join(tmpdir(), "lodera-e2e-update-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  let installed = join(folder, "lodera");
  let env = {};
  if (layout) {
    ({ binary: installed, env } = layout(folder));
  } else {
    copyFileSync(previous, installed);
    chmodSync(installed, 0o755);
  }
  const root = join(folder, "Coffre");
  const app = await startApp({
    binary: installed,
    env,
    tokens: { [SPACE]: "tok-e2e-update" },
    settings: {
      webdavUrl: "http://127.0.0.1:9",
      appUrl: "https://app.example.invalid",
      username: "marie",
      org: "Martin",
      syncRoot: root,
      syncZone: "/Famille",
      deviceName: "Poste de test",
      forcedWritable: [],
      forcedReadonly: [],
      notifications: true,
      spaceId: SPACE,
      spaceKind: "family",
      orgId: null,
      spaceDb: null,
      dormant: [],
    },
    prepare: () => mkdirSync(root, { recursive: true }),
  });
  t.after(() => app.stop());
  return { app, folder, installed };
}

function footerText(app) {
  return app.evaluate(`document.querySelector(".update p")?.textContent ?? null`);
}

async function footerReads(app, wanted, timeoutMs = 30000) {
  return waitFor(`the footer to read "${wanted}"`, async () => (await footerText(app)) === wanted, timeoutMs);
}

test("a signed newer build is offered, installed over the program, and the program comes back as it", async (t) => {
  const release = published(t, binary, PLAIN);
  const host = await releaseHost(release.file, release.signature);
  t.after(() => host.close());
  const { app, folder, installed } = await startPrevious(t);

  assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: setup.previousVersion });
  await footerReads(app, `Lodera ${setup.version} est disponible — vous avez la ${setup.previousVersion}.`);
  assert.equal(host.requests[0].accept, "application/json");
  await app.screenshot("update-offered");

  await app.evaluate(`[...document.querySelectorAll(".update button")]
    .find((b) => b.textContent === "Mettre à jour et redémarrer").click()`);
  await app.reconnect(60000);

  assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: setup.version });
  await waitFor("the new version's footer", async () => (await footerText(app))?.startsWith(`Lodera ${setup.version}`));
  await app.screenshot("update-restarted");
  assert.equal(sha256(installed), sha256(binary));
  assert.equal(statSync(installed).mode & 0o777, 0o755);
  assert.deepEqual(readdirSync(folder).sort(), ["Coffre", "lodera"]);
  assert.equal(host.requests.find((r) => r.url === `/${PLAIN}`).accept, "application/octet-stream");
});

test("a build whose signature does not hold is never installed", async (t) => {
  // The signature of another file: the download completes, the check refuses it.
  const { signature } = published(t, previous, PLAIN);
  const host = await releaseHost(binary, signature);
  t.after(() => host.close());
  await installIsRefused(t, host, PLAIN);
});

// The earlier release takes the offer, downloads `name`, and refuses it: the footer's
// error, the program byte for byte as it was, nothing left beside it.
async function installIsRefused(t, host, name) {
  const { app, folder, installed } = await startPrevious(t);
  const before = sha256(installed);

  await footerReads(app, `Lodera ${setup.version} est disponible — vous avez la ${setup.previousVersion}.`);
  await app.evaluate(`[...document.querySelectorAll(".update button")]
    .find((b) => b.textContent === "Mettre à jour et redémarrer").click()`);
  await footerReads(app, `Lodera ${setup.previousVersion} · mise à jour injoignable`, 60000);

  assert.ok(host.requests.some((r) => r.url === `/${name}`), "the release was downloaded");
  assert.equal(sha256(installed), before);
  assert.deepEqual(readdirSync(folder).sort(), ["Coffre", "lodera"]);
  assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: setup.previousVersion });
}

test("an earlier release's own signed file offered as the newer version is never installed", async (t) => {
  // A genuinely signed file published under an earlier release's name, at its own
  // address: only the manifest's version claims it is the newer one.
  const earlier = `lodera_${setup.previousVersion}_x86_64`;
  const release = published(t, binary, earlier);
  const host = await releaseHost(release.file, release.signature, null, earlier);
  t.after(() => host.close());
  await installIsRefused(t, host, earlier);
});

// A copy of `from` at `to` with the AppImage magic (type 2) in its ELF header's padding,
// where the system ignores it: it runs as the program it was.
function asAppImage(from, to) {
  const bytes = readFileSync(from);
  bytes[8] = 0x41; // "A"
  bytes[9] = 0x49; // "I"
  bytes[10] = 2;
  writeFileSync(to, bytes, { mode: 0o755 });
  chmodSync(to, 0o755);
  return to;
}

// The release host offering the real `lodera` both as the plain member and, made an
// AppImage, as the AppImage member; each file's name is the one its signature names.
async function releaseHostWithBothMembers(t) {
  const releases = mkdtempSync(join(tmpdir(), "lodera-e2e-release-"));
  t.after(() => rmSync(releases, { recursive: true, force: true }));
  const image = asAppImage(binary, join(releases, IMAGE));
  const imageSignature = execFileSync(signer, ["sign", updateDir, image], { encoding: "utf8" });
  const plain = published(t, binary, PLAIN);
  const host = await releaseHost(plain.file, plain.signature, {
    "linux-x86_64-appimage": { file: image, name: IMAGE, signature: imageSignature },
  });
  t.after(() => host.close());
  return { image, host };
}

test("started from an AppImage, the update replaces the image and the restart runs the new one", async (t) => {
  const { image, host } = await releaseHostWithBothMembers(t);

  let mounted;
  let oldImage;
  const { app, folder } = await startPrevious(t, (folder) => {
    // The mount holds the running program; the image it came from lies outside it.
    const mount = join(folder, "mount");
    mkdirSync(join(mount, "usr", "bin"), { recursive: true });
    mounted = join(mount, "usr", "bin", "lodera");
    copyFileSync(previous, mounted);
    chmodSync(mounted, 0o755);
    oldImage = asAppImage(previous, join(folder, "Lodera.AppImage"));
    return { binary: mounted, env: { APPDIR: mount, APPIMAGE: oldImage } };
  });
  const mountedBefore = sha256(mounted);

  assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: setup.previousVersion });
  await footerReads(app, `Lodera ${setup.version} est disponible — vous avez la ${setup.previousVersion}.`);
  await app.evaluate(`[...document.querySelectorAll(".update button")]
    .find((b) => b.textContent === "Mettre à jour et redémarrer").click()`);
  await app.reconnect(60000);

  assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: setup.version });
  assert.ok(host.requests.some((r) => r.url === `/${IMAGE}`), "the AppImage member was taken");
  assert.ok(!host.requests.some((r) => r.url === `/${PLAIN}`), "the plain member was not");
  assert.equal(sha256(oldImage), sha256(image), "the image was replaced by the new one");
  assert.equal(statSync(oldImage).mode & 0o777, 0o755);
  assert.equal(sha256(mounted), mountedBefore, "the mount is left alone");
  assert.deepEqual(readdirSync(folder).sort(), ["Coffre", "Lodera.AppImage", "mount"]);
});

test("a plain build started from another program's AppImage updates itself and leaves that image alone", async (t) => {
  const { host } = await releaseHostWithBothMembers(t);

  // A launcher run as an AppImage passes its APPDIR and APPIMAGE on to what it starts.
  let installed;
  let editor;
  const { app, folder } = await startPrevious(t, (folder) => {
    installed = join(folder, "lodera");
    copyFileSync(previous, installed);
    chmodSync(installed, 0o755);
    mkdirSync(join(folder, "editor-mount"));
    editor = asAppImage(previous, join(folder, "Editor.AppImage"));
    return { binary: installed, env: { APPDIR: join(folder, "editor-mount"), APPIMAGE: editor } };
  });
  const editorBefore = sha256(editor);

  await footerReads(app, `Lodera ${setup.version} est disponible — vous avez la ${setup.previousVersion}.`);
  await app.evaluate(`[...document.querySelectorAll(".update button")]
    .find((b) => b.textContent === "Mettre à jour et redémarrer").click()`);
  await app.reconnect(60000);

  assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: setup.version });
  assert.ok(host.requests.some((r) => r.url === `/${PLAIN}`), "the plain member was taken");
  assert.ok(!host.requests.some((r) => r.url === `/${IMAGE}`), "the AppImage member was not");
  assert.equal(sha256(installed), sha256(binary));
  assert.equal(sha256(editor), editorBefore, "the other program's image is byte for byte as it was");
  assert.deepEqual(readdirSync(folder).sort(), ["Coffre", "Editor.AppImage", "editor-mount", "lodera"]);
});
