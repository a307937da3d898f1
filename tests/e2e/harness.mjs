// Starts the real `lodera` binary in a private desktop session (scripts/desktop-session:
// Xvfb display, session bus, keyring on request) with its own HOME and XDG folders, and
// drives its page through the DevTools protocol on a loopback port.
// Every process it starts runs in a process group of its own and is stopped by `stop()`;
// every wait has a deadline.

import { spawn, spawnSync } from "node:child_process";
import { appendFileSync, mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, rmSync, chmodSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = resolve(here, "../..");
export const buildDir = process.env.LODERA_BUILD_DIR ?? join(sourceDir, "build");
export const binary = process.env.LODERA_BINARY ?? join(buildDir, "lodera");
export const artifactsDir = process.env.LODERA_E2E_ARTIFACTS ?? join(buildDir, "e2e-artifacts");

const APP_ID = "com.lodera.desktop";

// A whole settings record (the reader refuses one with a key missing), with `overrides`.
export function settingsRecord(overrides = {}) {
  return {
    webdavUrl: "https://dav.example.invalid",
    appUrl: "https://app.example.invalid",
    username: null,
    org: null,
    syncRoot: null,
    syncZone: null,
    deviceName: "Poste de test",
    forcedWritable: [],
    forcedReadonly: [],
    notifications: true,
    spaceId: null,
    spaceKind: null,
    orgId: null,
    spaceDb: null,
    dormant: [],
    ...overrides,
  };
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `probe` until it answers something truthy; throws with `what` after `timeoutMs`.
export async function waitFor(what, probe, timeoutMs = 20000, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  while (Date.now() < deadline) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (err) {
      lastError = err;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what}${lastError ? ` (${lastError.message})` : ""}`);
}

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

export function killGroup(child, signal) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

function exited(child) {
  return new Promise((r) => {
    if (child.exitCode !== null || child.signalCode !== null) r({ code: child.exitCode, signal: child.signalCode });
    else child.once("exit", (code, signal) => r({ code, signal }));
  });
}

// Stops a process group: TERM, then KILL when it outlives `graceMs`.
export async function stopProcess(child, graceMs = 3000) {
  if (!child) return null;
  killGroup(child, "SIGTERM");
  let result = await Promise.race([exited(child), sleep(graceMs).then(() => null)]);
  if (!result) {
    killGroup(child, "SIGKILL");
    result = await Promise.race([exited(child), sleep(graceMs).then(() => null)]);
  }
  await groupGone(child, graceMs);
  return result;
}

// The group's other members (the display, the bus, the page's own processes) may
// outlive its leader for a moment, still writing into the temporary folders.
async function groupGone(child, graceMs) {
  const alive = () => {
    try {
      process.kill(-child.pid, 0);
      return true;
    } catch {
      return false;
    }
  };
  for (const signal of [null, "SIGKILL"]) {
    if (signal && alive()) {
      try {
        process.kill(-child.pid, signal);
      } catch {
        // gone meanwhile
      }
    }
    const deadline = Date.now() + graceMs;
    while (alive() && Date.now() < deadline) await sleep(50);
  }
}

// Removes a temporary folder, trying again while a process that just ended is still
// letting go of it.
export function removeFolder(path) {
  rmSync(path, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

// scripts/vault in the background: Apache on loopback and the fake service.
export async function startVault(t, token) {
  const root = mkdtempSync(join(tmpdir(), "lodera-e2e-vault-"));
  chmodSync(root, 0o755); // the server's own user walks through it
  const data = join(root, "data");
  mkdirSync(join(data, "Documents"), { recursive: true });
  mkdirSync(join(data, "LectureSeule"), { recursive: true });
  let child;
  t.after(async () => {
    await stopProcess(child);
    removeFolder(root);
  });
  const vault = await launchVault("demo", token, data, (c) => (child = c));
  return { root, data, webdavUrl: vault.webdavUrl, appUrl: vault.appUrl };
}

// Starts scripts/vault serving `data`; `started` is handed the process at once, so that
// it is stopped even when the banner never comes. Answers the addresses of its banner.
export async function launchVault(user, token, data, started) {
  // The token goes in the environment: a command line is seen by every local user.
  const child = spawn("bash", [join(sourceDir, "scripts", "vault"), "--user", user, "--dir", data], {
    env: { ...process.env, LODERA_BUILD_DIR: buildDir, LODERA_VAULT_PASSWORD: token },
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  started(child);
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  await waitFor("the vault's banner", () => /^ {2}service:/m.test(out), 30000);
  const field = (name) => out.match(new RegExp(`^  ${name}:\\s+(\\S+)`, "m"))[1];
  return { webdavUrl: field("address"), appUrl: field("service") };
}

// The fake of the service's action endpoint and pairing page; answers its address.
export async function startFakeService(t, token, args) {
  const child = spawn(join(buildDir, "lodera_fake_service"), args, {
    env: { ...process.env, LODERA_FAKE_SERVICE_TOKEN: token },
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  t.after(() => stopProcess(child));
  await waitFor("the fake service", () => /^fake-service (\S+)/m.test(out), 15000);
  return out.match(/^fake-service (\S+)/m)[1];
}

// `scripts/run --xvfb` with its run folder at `runHome` and the build of these tests, in
// a process group of its own. Answers once its start ended: {child, stdout, stderr,
// banner} where `banner` holds the banner's fields (null when the script ended first).
export async function startScriptRun(runHome, { env = {}, timeoutMs = 300000 } = {}) {
  const child = spawn("bash", [join(sourceDir, "scripts", "run"), "--xvfb"], {
    env: { ...process.env, BUILD_DIR: buildDir, LODERA_RUN_HOME: runHome, ...env },
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const run = { child, stdout: "", stderr: "", banner: null, startedAt: Date.now() };
  child.stdout.on("data", (d) => (run.stdout += d));
  child.stderr.on("data", (d) => (run.stderr += d));
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  try {
    await waitFor("the banner of scripts/run", () => ended() || /^ {2}stop:/m.test(run.stdout), timeoutMs, 100);
  } catch (err) {
    await stopProcess(child);
    throw new Error(`${err.message}\n--- stdout ---\n${run.stdout}\n--- stderr ---\n${run.stderr}`);
  }
  if (!ended()) {
    const field = (name) => run.stdout.match(new RegExp(`^ {2}${name}:\\s+(\\S+)`, "m"))?.[1] ?? null;
    run.banner = { vault: field("vault"), folder: field("folder"), vaultFolder: field("vault folder"), log: field("log") };
  }
  return run;
}

// The desktop's browser for the program: a desktop entry named default for http(s).
export function withTestBrowser(folders, log) {
  const apps = join(folders.data, "applications");
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, "lodera-test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Navigateur de test\nExec=${join(sourceDir, "tests", "e2e", "test-browser.sh")} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  writeFileSync(
    join(folders.config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=lodera-test-browser.desktop\nx-scheme-handler/https=lodera-test-browser.desktop\n",
  );
  appendFileSync(log, "");
}

// One running program. `options.settings` (an object or a text) is written as
// "settings.json" before the start; `options.prepare(folders)` may lay out files first;
// `options.keyring` starts an unlocked keyring in the
// program's session, and `options.tokens` ({account: token}) stores tokens in it first;
// `options.deadBus` hands it a bus address with nothing behind (no keyring service at all);
// `options.env` adds variables; `options.binary` starts another program than `lodera`.
export async function startApp(options = {}) {
  const app = await launch(options);
  try {
    await app.connect(options.timeoutMs ?? 30000);
  } catch (err) {
    await app.stop();
    throw new Error(`${err.message}\n--- stderr ---\n${app.stderr.slice(-4000)}`);
  }
  return app;
}

// Starts the program once more on the profile and display of `app` (as a user would
// start it again) and waits for it to end: answers {code, signal, stdout, stderr}.
export async function runAnotherCopy(app, timeoutMs = 30000) {
  const child = spawn(binary, [], { env: app.env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => (stdout += d));
  child.stderr.on("data", (d) => (stderr += d));
  const ended = await Promise.race([exited(child), sleep(timeoutMs).then(() => null)]);
  if (!ended) {
    await stopProcess(child);
    throw new Error(`the second copy did not end within ${timeoutMs} ms`);
  }
  return { ...ended, stdout, stderr };
}

// Starts the program and waits for it to end by itself (a start that must fail):
// answers {code, signal, stderr, log}. Stopped by force after `timeoutMs`.
export async function runUntilExit(options = {}, timeoutMs = 30000) {
  const app = await launch(options);
  const ended = await Promise.race([exited(app.child), sleep(timeoutMs).then(() => null)]);
  const log = app.readLog();
  await app.stop();
  if (!ended) throw new Error(`the program did not end within ${timeoutMs} ms`);
  return { ...ended, stderr: app.stderr, log };
}

// A profile of its own under `root`: home, XDG folders and a private runtime folder.
export function profileFolders(root) {
  const folders = {
    root,
    home: join(root, "home"),
    config: join(root, "config"),
    data: join(root, "data"),
    cache: join(root, "cache"),
    runtime: join(root, "runtime"),
  };
  for (const dir of Object.values(folders)) mkdirSync(dir, { recursive: true });
  chmodSync(folders.runtime, 0o700);
  return folders;
}

// The program's environment on a profile: nothing of the caller's own folders, the web
// engine as it runs as root under Xvfb, and DevTools on the loopback `port`.
export function programEnv(folders, port) {
  return {
    PATH: process.env.PATH,
    LANG: "C.UTF-8",
    HOME: folders.home,
    XDG_CONFIG_HOME: folders.config,
    XDG_DATA_HOME: folders.data,
    XDG_CACHE_HOME: folders.cache,
    XDG_RUNTIME_DIR: folders.runtime,
    QTWEBENGINE_DISABLE_SANDBOX: "1",
    QTWEBENGINE_CHROMIUM_FLAGS: "--disable-gpu",
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    // The run's temporary folder, when scripts/test gives it one (the check at its end).
    ...(process.env.TMPDIR ? { TMPDIR: process.env.TMPDIR } : {}),
  };
}

async function launch(options) {
  const program = options.binary ?? binary;
  if (!existsSync(program)) throw new Error(`no program at ${program}: build it first`);
  const folders = profileFolders(mkdtempSync(join(tmpdir(), "lodera-e2e-")));
  const { root } = folders;
  const appConfig = join(folders.config, APP_ID);
  if (options.prepare) options.prepare(folders);
  if (options.settings !== undefined) {
    mkdirSync(appConfig, { recursive: true });
    const text = typeof options.settings === "string" ? options.settings : JSON.stringify(options.settings, null, 2);
    writeFileSync(join(appConfig, "settings.json"), text);
  }

  const app = new RunningApp(folders);
  try {
    app.port = await freePort();
    const env = {
      ...programEnv(folders, app.port),
      ...(options.env ?? {}),
    };
    // A display and a session bus of its own, ended with the program; a keyring in it
    // when asked.
    const displayFile = join(root, "display");
    const session = ["--xvfb", "--display-file", displayFile];
    if (options.keyring || options.tokens) {
      session.push("--keyring", "e2e-keyring");
      session.push("--bus-file", join(root, "bus"));
      if (options.tokens) {
        const file = join(root, "tokens.tsv");
        writeFileSync(file, Object.entries(options.tokens).map(([a, t]) => `${a}\t${t}\n`).join(""), { mode: 0o600 });
        session.push("--tokens", file);
      }
    }
    if (options.deadBus) session.push("--no-secrets-bus");
    app.child = spawn(join(sourceDir, "scripts", "desktop-session"), [...session, "--", program], {
      env,
      detached: true,
      stdio: ["ignore", "pipe", "pipe"],
    });
    app.child.stdout.on("data", (d) => (app.stdout += d));
    app.child.stderr.on("data", (d) => (app.stderr += d));
    // Other programs (a second copy, xdotool) go on the same display.
    app.display = await waitFor(
      "the session's display",
      () => {
        if (!app.alive()) throw new Error(`the session ended: ${app.stderr.slice(-2000)}`);
        return existsSync(displayFile) ? readFileSync(displayFile, "utf8").trim() || null : null;
      },
      10000,
      50,
    );
    env.DISPLAY = app.display;
    app.env = env;
  } catch (err) {
    await app.stop();
    throw err;
  }
  return app;
}

export class RunningApp {
  constructor(folders) {
    this.folders = folders;
    this.stdout = "";
    this.stderr = "";
    this.nextId = 1;
    this.waiting = new Map();
    this.consoleMessages = [];
  }

  get logPath() {
    return join(this.folders.data, APP_ID, "logs", "lodera.log");
  }
  get settingsPath() {
    return join(this.folders.config, APP_ID, "settings.json");
  }

  alive() {
    return this.child && this.child.exitCode === null && this.child.signalCode === null;
  }

  // Connects to the program's page; `notTarget` skips a page already seen (the one of the
  // process image a restart replaced).
  async connect(timeoutMs, notTarget = null) {
    const target = await waitFor(
      "the page in the DevTools list",
      async () => {
        if (!this.alive()) throw new Error(`the program ended (${this.child.exitCode ?? this.child.signalCode})`);
        const res = await fetch(`http://127.0.0.1:${this.port}/json`);
        const list = await res.json();
        return list.find((t) => t.type === "page" && t.url.startsWith("lodera://localhost/") && t.id !== notTarget);
      },
      timeoutMs,
      200,
    );
    this.targetId = target.id;
    this.ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((ok, fail) => {
      this.ws.once("open", ok);
      this.ws.once("error", fail);
    });
    this.ws.on("message", (raw) => {
      const message = JSON.parse(raw.toString());
      if (message.id !== undefined && this.waiting.has(message.id)) {
        const { resolveCall, rejectCall } = this.waiting.get(message.id);
        this.waiting.delete(message.id);
        if (message.error) rejectCall(new Error(message.error.message));
        else resolveCall(message.result);
      } else if (message.method === "Runtime.consoleAPICalled") {
        this.consoleMessages.push(message.params.args.map((a) => a.value ?? a.description).join(" "));
      }
    });
    await this.send("Runtime.enable");
    const bridgeReady = async () => (await this.evaluate("typeof window.__LODERA__")) === "object";
    await waitFor("the bridge global", bridgeReady, timeoutMs);
  }

  // After the program restarted itself: drops the old connection and connects to the
  // new page.
  async reconnect(timeoutMs = 30000) {
    this.closeSocket();
    await this.connect(timeoutMs, this.targetId);
  }

  closeSocket() {
    if (!this.ws) return;
    for (const { rejectCall } of this.waiting.values()) rejectCall(new Error("disconnected"));
    this.waiting.clear();
    this.ws.terminate();
    this.ws = null;
  }

  send(method, params = {}, timeoutMs = 15000) {
    const id = this.nextId++;
    return new Promise((resolveCall, rejectCall) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        rejectCall(new Error(`DevTools ${method} timed out`));
      }, timeoutMs);
      this.waiting.set(id, {
        resolveCall: (v) => (clearTimeout(timer), resolveCall(v)),
        rejectCall: (e) => (clearTimeout(timer), rejectCall(e)),
      });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  // Evaluates an expression in the page (promises awaited) and answers its JSON value.
  async evaluate(expression, timeoutMs = 15000) {
    const result = await this.send(
      "Runtime.evaluate",
      { expression, awaitPromise: true, returnByValue: true },
      timeoutMs,
    );
    if (result.exceptionDetails) throw new Error(result.exceptionDetails.exception?.description ?? "exception");
    return result.result.value;
  }

  // Calls a command through the page's bridge: {ok: true, value} or {ok: false, error}.
  invoke(command, args = {}, timeoutMs = 15000) {
    const expr = `window.__LODERA__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
      .then((value) => ({ ok: true, value: value === undefined ? null : value }),
            (error) => ({ ok: false, error }))`;
    return this.evaluate(expr, timeoutMs);
  }

  // Saves a PNG of the page into the artifacts folder and answers its path.
  async screenshot(name) {
    const { data } = await this.send("Page.captureScreenshot", { format: "png" }, 30000);
    mkdirSync(artifactsDir, { recursive: true });
    const file = join(artifactsDir, `${name}.png`);
    writeFileSync(file, Buffer.from(data, "base64"));
    return file;
  }

  readLog() {
    return existsSync(this.logPath) ? readFileSync(this.logPath, "utf8") : "";
  }

  // The accounts of the program's entries in the session's keyring (`keyring` or
  // `tokens` given at the start), sorted.
  keyringAccounts() {
    const bus = readFileSync(join(this.folders.root, "bus"), "utf8").trim();
    const found = spawnSync("secret-tool", ["search", "--all", "service", APP_ID], {
      env: { PATH: process.env.PATH, DBUS_SESSION_BUS_ADDRESS: bus },
      encoding: "utf8",
    });
    if (found.status !== 0) throw new Error(`secret-tool search failed: ${found.stderr}`);
    // secret-tool writes the attributes on standard error.
    const out = `${found.stdout}\n${found.stderr}`;
    return [...out.matchAll(/^attribute\.account = (.*)$/gm)].map((m) => m[1]).sort();
  }

  readSettings() {
    return existsSync(this.settingsPath) ? readFileSync(this.settingsPath, "utf8") : null;
  }

  // Stops the program and its session (display, bus, keyring: one process group), and
  // removes the temporary folders. Answers how the program ended.
  async stop({ keepFolders = false } = {}) {
    this.closeSocket();
    const ended = await stopProcess(this.child);
    if (!keepFolders) removeFolder(this.folders.root);
    return ended;
  }
}
