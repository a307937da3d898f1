// The whole program a user runs, beside the floor and what a user would pick instead, on
// one loopback Apache vault and in the same run, each row the median of three runs taken
// in turn (ours, curl, rclone, then again):
//   - ours: `build/lodera` under a private Xvfb display, session bus and keyring, driven
//     through its page's bridge over DevTools: `set_sync_root` on an empty folder, timed
//     until the page hears the final status (a first sync down), then `sync_now` until
//     it answers (a run with nothing to do);
//   - floor: curl over one kept-alive connection, the program's own PROPFIND body for
//     every folder, each GET written to a file of its own;
//   - rclone 1.60 (`rclone copy`, one transfer at a time) against the same vault.
// Beside each of our runs, the CPU it cost each process: the program's own threads (the
// pass and its workers), its event-loop thread, the web engine's threads in the program,
// and the page's renderer and other engine processes. And start → first view: from the
// start of the process to the page's "lodera:first-view" mark, with the moments before it.
//
//   node bench/program.mjs [--quick] [--large] [--no-rclone] [--runs=N] [--only=startup|1k|busy|10k|up|100k]
//                          [--just-copied]
//     --quick   smaller trees (a smoke run)     --large   adds the 100,000-file rows
//     --just-copied   the sync up starts right after the copy into the folder, its bytes
//                     not yet on the disk (as after a user's copy), instead of after a sync
// The "busy" row (root only: a loop device) brings the 1,000-file tree down into a
// journaled ext4 image while another program rewrites a large file on it, beside curl
// plus one `sync -f` of that disk with the same writer (the floor of a download that
// must be on the disk), and beside nothing else.
// rclone waits 10 ms between requests, so it runs once only on trees of 10,000 files and
// more (about two minutes each); --no-rclone leaves it out. LODERA_BINARY names another
// build of the program to measure.
// The program and the fake service must be built (scripts/bench builds them).

import { spawn, spawnSync } from "node:child_process";
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer } from "node:net";
import {
  RunningApp,
  binary,
  buildDir,
  launchVault,
  profileFolders,
  programEnv,
  settingsRecord,
  sourceDir,
  stopProcess,
  waitFor,
} from "../tests/e2e/harness.mjs";

const args = process.argv.slice(2);
const quick = args.includes("--quick");
const justCopied = args.includes("--just-copied");
const large = args.includes("--large");
const runs = Number((args.find((a) => a.startsWith("--runs=")) ?? "--runs=3").slice(7));
const withRclone = !args.includes("--no-rclone");
const only = (args.find((a) => a.startsWith("--only=")) ?? "").slice(7);
const wanted = (name) => only === "" || only === name;

const USER = "demo";
const TOKEN = "jeton-banc-0123456789";
const SPACE = "banc";
// The program's own PROPFIND body (webdav/propfind.hpp).
const PROPFIND_BODY =
  '<?xml version="1.0" encoding="utf-8"?>\n<D:propfind xmlns:D="DAV:">\n  <D:prop>\n    <D:displayname/>\n' +
  "    <D:resourcetype/>\n    <D:getcontentlength/>\n    <D:getlastmodified/>\n  </D:prop>\n</D:propfind>";

const cleanups = [];
// What the runs wrote stays in the scratch folder until every run is over. ext4 without a journal
// (these machines' root file system) looks, for each new file, at every inode freed in
// the last minute or more whose block is cached, and that cost falls on whoever creates
// files right after a deletion: on ours (which syncs what it writes) far more than on
// curl. A user's ext4 keeps a journal and never looks, so the bench frees nothing while
// it measures.
async function cleanup() {
  while (cleanups.length) await cleanups.pop()().catch(() => {});
}
process.on("SIGINT", () => cleanup().then(() => process.exit(130)));

const median = (values) => {
  const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor((sorted.length - 1) / 2)] : NaN;
};

function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.on("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

// A command to its end: {seconds, ok}.
function timed(command, argv, log) {
  return new Promise((ok) => {
    const start = process.hrtime.bigint();
    const child = spawn(command, argv, { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.on("exit", (code) => {
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      if (code !== 0) writeFileSync(log, err);
      ok({ seconds, ok: code === 0 });
    });
  });
}

// ---- the vault --------------------------------------------------------------------------

async function startVault(data) {
  return launchVault(USER, TOKEN, data, (child) => cleanups.push(() => stopProcess(child)));
}

// A tree of `files` files of `size` bytes dealt round-robin over `folders` (paths relative
// to the zone), written straight into the vault's folder.
function tree(files, size, shape) {
  const folders = shape();
  const list = [];
  for (let i = 0; i < files; i++) list.push(`${folders[i % folders.length]}/f${i}.bin`);
  return { folders, files: list, size };
}
const flat = (n) => () => Array.from({ length: n }, (_, d) => `d${d}`);
// One folder, 8 in it, 128 in each of those: 1,033 folders three levels deep.
const deep = (top, leaf) => () => {
  const out = ["t"];
  for (let a = 0; a < top; a++) out.push(`t/a${a}`);
  for (let a = 0; a < top; a++) for (let c = 0; c < leaf; c++) out.push(`t/a${a}/b${c}`);
  return out;
};

function writeTree(root, t) {
  const content = Buffer.alloc(t.size, "b");
  for (const folder of t.folders) mkdirSync(join(root, folder), { recursive: true });
  for (const file of t.files) writeFileSync(join(root, file), content);
}

// ---- the floor and rclone -----------------------------------------------------------------

function curlConfig(lines, scratch, name) {
  const each = `user = "${USER}:${TOKEN}"\nfail\nwrite-out = "%{http_code}\\n"\n`;
  const config = join(scratch, `${name}.cfg`);
  writeFileSync(config, lines.map((l) => each + l).join("next\n"));
  return config;
}

async function curl(lines, scratch, name) {
  const config = curlConfig(lines, scratch, name);
  const statuses = join(scratch, `${name}.out`);
  const run = await timed("bash", ["-c", `curl --silent --show-error --http1.1 --config '${config}' >'${statuses}'`], join(scratch, `${name}.err`));
  const answered = readFileSync(statuses, "utf8").split("\n").filter((l) => /^2\d\d$/.test(l)).length;
  if (answered !== lines.length) {
    console.error(`curl ${name}: ${answered} of ${lines.length} requests answered 2xx`);
    run.ok = false;
  }
  return run;
}

const propfindLine = (url, bodyFile) =>
  `request = "PROPFIND"\nheader = "Depth: 1"\nheader = "Content-Type: application/xml; charset=utf-8"\ndata-binary = "@${bodyFile}"\nurl = "${url}"\noutput = "/dev/null"\n`;

function walkLines(vault, zone, t, bodyFile) {
  return [propfindLine(`${vault.webdavUrl}${zone}/`, bodyFile), ...t.folders.map((f) => propfindLine(`${vault.webdavUrl}${zone}/${f}/`, bodyFile))];
}

function downLines(vault, zone, t, bodyFile, into) {
  return [
    ...walkLines(vault, zone, t, bodyFile),
    ...t.files.map((f) => `url = "${vault.webdavUrl}${zone}/${f}"\noutput = "${join(into, f)}"\ncreate-dirs\n`),
  ];
}

let obscured;
function rclone(vault, argv, log) {
  obscured ??= spawnSync("rclone", ["obscure", TOKEN], { encoding: "utf8" }).stdout.trim();
  return timed(
    "rclone",
    [...argv, "--webdav-url", vault.webdavUrl, "--webdav-user", USER, "--webdav-pass", obscured, "--transfers", "1", "--checkers", "1", "--config", "/dev/null", "-q"],
    log,
  );
}

// ---- a busy disk ---------------------------------------------------------------------------

// A journaled ext4 file system on a loop device, mounted in the scratch folder; none
// without root.
function ext4Image(scratch, name, gigabytes) {
  if (process.getuid() !== 0) return null;
  const image = join(scratch, `${name}.img`);
  const mount = join(scratch, name);
  mkdirSync(mount, { recursive: true });
  if (spawnSync("truncate", ["-s", `${gigabytes}G`, image]).status !== 0) return null;
  if (spawnSync("mkfs.ext4", ["-q", "-F", image]).status !== 0) return null;
  const loop = spawnSync("losetup", ["-f", "--show", image], { encoding: "utf8" }).stdout.trim();
  if (!loop) return null;
  if (spawnSync("mount", [loop, mount]).status !== 0) {
    spawnSync("losetup", ["-d", loop]);
    return null;
  }
  cleanups.push(async () => {
    spawnSync("umount", [mount]);
    spawnSync("losetup", ["-d", loop]);
  });
  chmodSync(mount, 0o755);
  return mount;
}

// Another program's large copy: a file of `megabytes` written over and over on `disk`
// until stopped.
function startWriter(disk, megabytes) {
  const child = spawn("bash", ["-c", `while :; do dd if=/dev/zero of='${join(disk, "copie.bin")}' bs=1M count=${megabytes} status=none; done`], {
    detached: true,
    stdio: "ignore",
  });
  const stop = async () => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  };
  cleanups.push(stop);
  return stop;
}

// ---- the program --------------------------------------------------------------------------

// One private desktop session (display, bus, unlocked keyring holding the token) for
// every start of the program in this run.
async function startSession(scratch) {
  const tokens = join(scratch, "tokens.tsv");
  writeFileSync(tokens, `${SPACE}\t${TOKEN}\n`, { mode: 0o600 });
  const displayFile = join(scratch, "display");
  const busFile = join(scratch, "bus");
  const child = spawn(
    join(sourceDir, "scripts", "desktop-session"),
    ["--xvfb", "--display-file", displayFile, "--keyring", "banc", "--tokens", tokens, "--bus-file", busFile, "--", "sleep", "infinity"],
    { detached: true, stdio: ["ignore", "ignore", "inherit"] },
  );
  cleanups.push(() => stopProcess(child));
  await waitFor("the desktop session", () => existsSync(displayFile) && existsSync(busFile), 20000, 50);
  return { display: readFileSync(displayFile, "utf8").trim(), bus: readFileSync(busFile, "utf8").trim() };
}

function profile(scratch, name, settings) {
  const folders = profileFolders(join(scratch, name));
  mkdirSync(join(folders.config, "com.lodera.desktop"), { recursive: true });
  writeFileSync(join(folders.config, "com.lodera.desktop", "settings.json"), JSON.stringify(settings, null, 2));
  return folders;
}

// Starts the program on a profile; answers the running app and the moment it was started
// (ms since the epoch).
async function startProgram(session, folders) {
  const app = new RunningApp(folders);
  app.port = await freePort();
  const env = { ...programEnv(folders, app.port), DISPLAY: session.display, DBUS_SESSION_BUS_ADDRESS: session.bus };
  const started = Date.now();
  app.child = spawn(binary, [], { env, detached: true, stdio: ["ignore", "ignore", "pipe"] });
  app.child.stderr.on("data", (d) => (app.stderr += d));
  app.env = env;
  await app.connect(60000);
  return { app, started };
}

// When the page showed its first view, and the moments before it, in ms from `started`.
// A page without the first-view mark (an older build) is timed by looking for its
// heading every 20 ms.
async function firstView(app, started) {
  const seen = await waitFor(
    "the page's first view",
    () => app.evaluate(`performance.getEntriesByName("lodera:first-view").length > 0 || document.querySelector("h1") !== null`),
    30000,
    20,
  ).then(() => Date.now());
  const page = await app.evaluate(`(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    const paint = performance.getEntriesByName("first-contentful-paint")[0];
    const view = performance.getEntriesByName("lodera:first-view")[0];
    return { origin: performance.timeOrigin, script: nav ? nav.domContentLoadedEventEnd : null,
             paint: paint ? paint.startTime : null, view: view ? view.startTime : null };
  })()`);
  const at = (ms) => (ms === null ? NaN : page.origin + ms - started);
  return { navigation: page.origin - started, script: at(page.script), paint: at(page.paint), view: page.view === null ? seen - started : at(page.view) };
}

// CPU seconds so far of the program's process (by kind of thread) and of the engine's
// processes below it.
function ticks(stat) {
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}
function cpu(pid) {
  const out = { ours: 0, loop: 0, engine: 0, renderer: 0, other: 0 };
  try {
    const total = ticks(readFileSync(`/proc/${pid}/stat`, "utf8"));
    let named = 0;
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      const comm = readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
      const t = ticks(readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8"));
      if (Number(tid) === pid) out.loop += t;
      else if (!comm.startsWith("lodera")) out.engine += t;
      else continue;
      named += t;
    }
    // The program's own threads, those that ended included.
    out.ours = total - named;
  } catch {
    return out;
  }
  const parents = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      parents.set(Number(entry), { ppid: Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]), stat });
    } catch {}
  }
  const below = (p) => {
    for (let at = parents.get(p)?.ppid; at; at = parents.get(at)?.ppid) if (at === pid) return true;
    return false;
  };
  for (const [p, { stat }] of parents) {
    if (!below(p)) continue;
    let cmd = "";
    try {
      cmd = readFileSync(`/proc/${p}/cmdline`, "utf8");
    } catch {}
    if (cmd.includes("--type=renderer")) out.renderer += ticks(stat);
    else out.other += ticks(stat);
  }
  return out;
}
const cpuSince = (before, after) => Object.fromEntries(Object.keys(after).map((k) => [k, after[k] - before[k]]));

// Keeps every sync event the page hears, with the page's own clock.
const LISTEN = `(async () => {
  if (window.__banc) return;
  window.__banc = [];
  window.__bancWaiting = [];
  for (const name of ["sync:status", "sync:activity", "sync:progress"]) {
    const handler = window.__LODERA__.callback((m) => {
      window.__banc.push({ name, at: performance.now(), payload: m.payload });
      for (const wake of window.__bancWaiting.splice(0)) wake();
    });
    await window.__LODERA__.invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler });
  }
})()`;

// Runs `command` through the bridge and waits for the final status of the run it started:
// {seconds, message, events} from the call to the page hearing that status.
async function timedRun(app, command, commandArgs, timeoutMs) {
  return app.evaluate(
    `(async () => {
      const from = window.__banc.length;
      const t0 = performance.now();
      const answer = window.__LODERA__.invoke(${JSON.stringify(command)}, ${JSON.stringify(commandArgs)});
      for (;;) {
        const events = window.__banc.slice(from);
        const syncing = events.findIndex((e) => e.name === "sync:status" && e.payload.phase === "syncing");
        const end = events.findIndex((e, i) => i > syncing && syncing >= 0 && e.name === "sync:status" && e.payload.phase !== "syncing");
        if (end >= 0) {
          await answer.catch(() => {});
          return { seconds: (events[end].at - t0) / 1000, message: events[end].payload.message, phase: events[end].payload.phase,
                   events: events.length };
        }
        // Woken by the next event only: a page polling its own timers would cost the
        // renderer what this bench measures.
        const next = new Promise((r) => window.__bancWaiting.push(() => r(false)));
        if (syncing < 0 && ${JSON.stringify(command)} === "sync_now") {
          // Answered without running: another run held the flag.
          const settled = await Promise.race([answer.then(() => true, () => true), next]);
          if (settled && window.__banc.slice(from).every((e) => !(e.name === "sync:status" && e.payload.phase === "syncing")))
            return { seconds: NaN, busy: true };
        } else {
          await next;
        }
      }
    })()`,
    timeoutMs,
  );
}

// Waits until no run has started or ended for `quietMs`.
async function quiet(app, quietMs = 3000) {
  await waitFor(
    "a quiet program",
    () =>
      app.evaluate(`(() => {
        const last = window.__banc.filter((e) => e.name === "sync:status").at(-1);
        return !last || (last.payload.phase !== "syncing" && performance.now() - last.at > ${quietMs});
      })()`),
    600000,
    250,
  );
}

// The page shows the dashboard while a run is timed, as it does for a user: the program
// starts on a folder that is not there (its first run fails at once), and the run timed
// is the one `set_sync_root` starts on the real folder.
function absent(scratch, name) {
  return join(scratch, name, "absent");
}

async function settle(app) {
  await waitFor("the dashboard", () => app.evaluate(`document.querySelector("h1")?.textContent === "Coffre synchronisé"`), 30000, 50);
  await app.evaluate(LISTEN);
  await quiet(app, 1000);
}

function countFiles(dir) {
  let n = 0;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (entry.isDirectory()) n += countFiles(join(dir, entry.name));
    else if (entry.isFile() && !entry.name.startsWith(".lodera")) n += 1;
  }
  return n;
}

// ---- rows --------------------------------------------------------------------------------

const fmt = (s) => (Number.isFinite(s) ? `${s.toFixed(3).padStart(8)} s` : "       — ");
function row(name, ours, floor, other, extra = "") {
  const m = median(ours), f = median(floor), r = median(other);
  const ratio = Number.isFinite(m) && Number.isFinite(f) ? `${(m / f).toFixed(2)}×` : "—";
  // Each round's own ratio too: ours and the floor of one round ran a moment apart, on
  // the same machine's mood.
  const rounds = ours.length > 1 ? ` (rounds: ${ours.map((o, i) => (o / floor[i]).toFixed(2)).join(" ")})` : "";
  console.log(`${name.padEnd(44)} ours ${fmt(m)} | floor ${fmt(f)} | rclone ${fmt(r)} | ours/floor ${ratio}${rounds}${extra}`);
}
function cpuRow(name, samples) {
  const pick = (k) => median(samples.map((s) => s[k]));
  const ours = pick("ours"), renderer = pick("renderer");
  const ui = pick("loop") + pick("engine") + renderer + pick("other");
  console.log(
    `${("  CPU " + name).padEnd(44)} pass ${ours.toFixed(2)} s | page: renderer ${renderer.toFixed(2)} s (${((100 * renderer) / ours).toFixed(1)} % of the pass), ` +
      `event loop ${pick("loop").toFixed(2)} s, engine threads ${pick("engine").toFixed(2)} s, other engine processes ${pick("other").toFixed(2)} s ` +
      `(all of it ${((100 * ui) / ours).toFixed(1)} %)`,
  );
}

async function main() {
  if (!existsSync(binary)) throw new Error(`no program at ${binary}: build it first`);
  const scratch = mkdtempSync(join(tmpdir(), "lodera-bench-program-"));
  chmodSync(scratch, 0o755);
  cleanups.push(async () => {
    if (!process.env.LODERA_BENCH_KEEP) rmSync(scratch, { recursive: true, force: true });
  });
  const data = join(scratch, "vault");
  const body = join(scratch, "propfind.xml");
  writeFileSync(body, PROPFIND_BODY);

  const scenarios = [];
  const add = (key, title, zone, t, noChange) => wanted(key) && scenarios.push({ key, title, zone, t, noChange });
  add("1k", `first sync down, ${quick ? 200 : 1000} × 16 KiB`, "/D1k", tree(quick ? 200 : 1000, 16384, flat(quick ? 12 : 60)), false);
  add("10k", `first sync down, ${quick ? "1,000" : "10,000"} × 4 KiB`, "/D10k", tree(quick ? 1000 : 10000, 4096, quick ? deep(4, 16) : deep(8, 128)), true);
  if (large) add("100k", "first sync down, 100,000 × 1 KiB", "/D100k", tree(100000, 1024, flat(1000)), true);
  const busy = wanted("busy") && !quick ? tree(1000, 16384, flat(60)) : null;
  const up = wanted("up") ? tree(quick ? 1000 : 10000, 4096, quick ? deep(4, 16) : deep(8, 128)) : null;
  const startup = wanted("startup");

  console.log(`building the trees in ${scratch}…`);
  for (const s of scenarios) writeTree(join(data, s.zone.slice(1)), s.t);
  if (busy) writeTree(join(data, "Busy"), busy);
  for (const zone of ["Start", "Up", "UpFloor", "UpRclone"]) mkdirSync(join(data, zone), { recursive: true });
  if (up) writeTree(join(scratch, "up-source"), up);
  const vault = await startVault(data);
  // Each tree is walked once before the first round, untimed: the first side to list a
  // tree just written would otherwise pay the server's cold caches alone.
  for (const s of scenarios) await curl(walkLines(vault, s.zone, s.t, body), scratch, `${s.key}-warm`);
  if (busy) await curl(walkLines(vault, "/Busy", busy, body), scratch, "busy-warm");
  const session = await startSession(scratch);
  console.log(`program ${binary}; vault ${vault.webdavUrl}; ${runs} runs of each, the median shown`);

  const settings = (zone, root) =>
    settingsRecord({ webdavUrl: vault.webdavUrl, appUrl: vault.appUrl, username: USER, org: "Banc", syncZone: zone, syncRoot: root, notifications: false, spaceId: SPACE, spaceKind: "family", spaceDb: `state-${SPACE}.db` });

  for (const s of scenarios) {
    const times = { ours: [], floor: [], rclone: [], idle: [], idleFloor: [], idleRclone: [], cpu: [] };
    for (let r = 0; r < runs; r++) {
      const folders = profile(scratch, `${s.key}-ours-${r}`, settings(s.zone, absent(scratch, `${s.key}-ours-${r}`)));
      const { app } = await startProgram(session, folders);
      try {
        await settle(app);
        const root = join(folders.root, "Coffre");
        mkdirSync(root);
        spawnSync("sync");
        const before = cpu(app.child.pid);
        const run = await timedRun(app, "set_sync_root", { path: root, adopt: false }, 900000);
        times.cpu.push(cpuSince(before, cpu(app.child.pid)));
        const got = countFiles(root);
        if (run.phase !== "idle" || got !== s.t.files.length) console.error(`ours: ${run.phase} « ${run.message} », ${got} files`);
        times.ours.push(run.phase === "idle" ? run.seconds : NaN);
        if (s.noChange) {
          await quiet(app);
          let idle;
          do idle = await timedRun(app, "sync_now", {}, 600000);
          while (idle.busy);
          times.idle.push(idle.seconds);
        }
      } finally {
        await app.stop({ keepFolders: true });
      }
      const into = join(scratch, `${s.key}-floor-${r}`);
      spawnSync("sync");
      times.floor.push((await curl(downLines(vault, s.zone, s.t, body, into), scratch, `${s.key}-floor`)).seconds);
      if (s.noChange) times.idleFloor.push((await curl(walkLines(vault, s.zone, s.t, body), scratch, `${s.key}-walk`)).seconds);
      const theirs = join(scratch, `${s.key}-rclone-${r}`);
      spawnSync("sync");
      if (withRclone && (s.t.files.length < 10000 || r === 0)) {
        const run = await rclone(vault, ["copy", `:webdav:${s.zone}`, theirs], join(scratch, "rclone.log"));
        times.rclone.push(run.ok ? run.seconds : NaN);
        if (s.noChange) {
          const again = await rclone(vault, ["copy", `:webdav:${s.zone}`, theirs], join(scratch, "rclone.log"));
          times.idleRclone.push(again.ok ? again.seconds : NaN);
        }
      }
    }
    row(s.title, times.ours, times.floor, times.rclone);
    cpuRow(s.title, times.cpu);
    if (s.noChange) row(`no-change run, ${s.t.files.length.toLocaleString("en")} files`, times.idle, times.idleFloor, times.idleRclone);
  }

  if (busy) {
    const disk = ext4Image(scratch, "busy-disk", 8);
    if (!disk) console.log(`${"first sync down beside a large copy".padEnd(44)} skipped: needs root (a loop device)`);
    else {
      const times = { ours: [], floor: [], quiet: [] };
      for (let r = 0; r < runs; r++) {
        // The same tree on the same disk with nobody else writing: the row the busy one is
        // compared with.
        for (const writing of [false, true]) {
          const name = `busy-${writing ? "copy" : "quiet"}-${r}`;
          const folders = profile(scratch, name, settings("/Busy", absent(scratch, name)));
          const { app } = await startProgram(session, folders);
          const root = join(disk, `${name}-ours`);
          let stop = null;
          try {
            await settle(app);
            mkdirSync(root);
            spawnSync("sync");
            if (writing) {
              stop = startWriter(disk, 3072);
              await new Promise((ok) => setTimeout(ok, 5000)); // the copy under way
            }
            const run = await timedRun(app, "set_sync_root", { path: root, adopt: false }, 900000);
            const got = countFiles(root);
            if (run.phase !== "idle" || got !== busy.files.length) console.error(`ours busy: ${run.phase} « ${run.message} », ${got} files`);
            (writing ? times.ours : times.quiet).push(run.phase === "idle" ? run.seconds : NaN);
          } finally {
            if (stop) await stop();
            await app.stop({ keepFolders: true });
          }
          if (!writing) continue;
          // The floor: the same requests by curl, then one sync of that disk, beside the same copy.
          const into = join(disk, `busy-floor-${r}`);
          spawnSync("sync");
          stop = startWriter(disk, 3072);
          await new Promise((ok) => setTimeout(ok, 5000));
          const fetched = await curl(downLines(vault, "/Busy", busy, body, into), scratch, "busy-floor");
          const synced = await timed("sync", ["-f", into], join(scratch, "busy-sync.err"));
          await stop();
          times.floor.push(fetched.seconds + synced.seconds);
          spawnSync("sync");
        }
      }
      row("first sync down, 1000 × 16 KiB, beside a copy", times.ours, times.floor, [], ` | ours on the quiet disk ${fmt(median(times.quiet))}`);
    }
  }

  if (up) {
    const times = { ours: [], floor: [], rclone: [], cpu: [] };
    for (let r = 0; r < runs; r++) {
      const zone = `/Up/r${r}`;
      mkdirSync(join(data, "Up", `r${r}`));
      spawnSync("chown", ["-R", "www-data:www-data", join(data, "Up")]);
      const folders = profile(scratch, `up-ours-${r}`, settings(zone, absent(scratch, `up-ours-${r}`)));
      const root = join(folders.root, "Coffre");
      spawnSync("cp", ["-r", join(scratch, "up-source"), root]);
      const { app } = await startProgram(session, folders);
      try {
        await settle(app);
        if (!justCopied) spawnSync("sync");
        const before = cpu(app.child.pid);
        const run = await timedRun(app, "set_sync_root", { path: root, adopt: false }, 900000);
        times.cpu.push(cpuSince(before, cpu(app.child.pid)));
        if (run.phase !== "idle") console.error(`ours up: ${run.phase} « ${run.message} »`);
        times.ours.push(run.phase === "idle" ? run.seconds : NaN);
      } finally {
        await app.stop({ keepFolders: true });
      }
      const floorZone = `/UpFloor/r${r}`;
      const lines = [
        `request = "MKCOL"\nurl = "${vault.webdavUrl}${floorZone}"\noutput = "/dev/null"\n`,
        ...up.folders.map((f) => `request = "MKCOL"\nurl = "${vault.webdavUrl}${floorZone}/${f}"\noutput = "/dev/null"\n`),
        // Each file sent, then read back (the row of an upload holds the vault's own size
        // and time).
        ...up.files.flatMap((f) => [
          `upload-file = "${join(scratch, "up-source", f)}"\nurl = "${vault.webdavUrl}${floorZone}/${f}"\n`,
          propfindLine(`${vault.webdavUrl}${floorZone}/${f}`, body).replace("Depth: 1", "Depth: 0"),
        ]),
      ];
      spawnSync("sync");
      times.floor.push((await curl(lines, scratch, "up-floor")).seconds);
      spawnSync("sync");
      if (withRclone && (up.files.length < 10000 || r === 0)) {
        const run = await rclone(vault, ["copy", join(scratch, "up-source"), `:webdav:/UpRclone/r${r}`], join(scratch, "rclone.log"));
        times.rclone.push(run.ok ? run.seconds : NaN);
      }
    }
    const when = justCopied ? ", just copied" : "";
    row(`first sync up, ${up.files.length.toLocaleString("en")} × 4 KiB${when}`, times.ours, times.floor, times.rclone);
    cpuRow("sync up", times.cpu);
  }

  if (startup) {
    // A daily start: connected, a folder already in step with a small zone; the loop's
    // first run starts with the window.
    const folders = profile(scratch, "startup", settings("/Start", null));
    const root = join(folders.root, "Coffre");
    mkdirSync(root);
    {
      const { app } = await startProgram(session, folders);
      await app.evaluate(LISTEN);
      await timedRun(app, "set_sync_root", { path: root, adopt: false }, 60000);
      await app.stop({ keepFolders: true });
    }
    const samples = [];
    for (let r = 0; r < Math.max(runs, 5); r++) {
      const { app, started } = await startProgram(session, folders);
      samples.push(await firstView(app, started));
      await app.stop({ keepFolders: true });
    }
    const pick = (k) => median(samples.map((s) => s[k]));
    console.log(
      `${"start → first view".padEnd(44)} ours ${fmt(pick("view") / 1000)} | page requested ${(pick("navigation") / 1000).toFixed(3)} s, ` +
        `script run ${(pick("script") / 1000).toFixed(3)} s, first paint ${(pick("paint") / 1000).toFixed(3)} s (medians of ${samples.length})`,
    );
  }
  console.log(`scratch: ${scratch}`);
}

try {
  await main();
} finally {
  await cleanup();
}
