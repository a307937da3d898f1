// A start of `scripts/run --xvfb` with nothing changed, as a developer starts it again
// and again: from the command to the page's first view, split where the private desktop
// session and the program itself start, so that the script's own share (the package
// check, the build's check, the vault) and the session's (display, bus, keyring) show
// beside the program's own start-up, measured in the same runs. The
// first start of a new run folder (the vault's folder and token made, the folder's first
// sync) is shown apart.
//
//   node bench/run_start.mjs [--runs=N]
// The program and the fake service must be built in $LODERA_BUILD_DIR (scripts/bench
// builds them); scripts/run finds nothing to build there.

import { chmodSync, mkdtempSync, readFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { RunningApp, freePort, removeFolder, startScriptRun, stopProcess, waitFor } from "../tests/e2e/harness.mjs";

const args = process.argv.slice(2);
const runs = Number((args.find((a) => a.startsWith("--runs=")) ?? "--runs=5").slice(7));

// When the first process of the run whose command line `matches` started (ms since the
// epoch, to the kernel's 10 ms).
function startOf(runHome, matches) {
  const mark = `LODERA_RUN_HOME=${runHome}`;
  const boot = Number(readFileSync("/proc/stat", "utf8").match(/^btime (\d+)$/m)[1]) * 1000;
  let first = null;
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      if (!matches(readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0"))) continue;
      if (!readFileSync(`/proc/${pid}/environ`, "latin1").split("\0").includes(mark)) continue;
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const at = boot + Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]) * 10;
      if (first === null || at < first) first = at;
    } catch {
      // gone, or not ours
    }
  }
  return first;
}

// One start: answers {program, view, banner} in ms from the command.
async function oneStart(runHome) {
  const port = await freePort();
  const run = await startScriptRun(runHome, { env: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` } });
  try {
    if (!run.banner) throw new Error(`scripts/run ended:\n${run.stdout}\n${run.stderr}`);
    const banner = Date.now() - run.startedAt;
    const app = new RunningApp({ root: runHome });
    app.child = run.child;
    app.port = port;
    await app.connect(60000);
    await waitFor("the page's first view", () => app.evaluate(`performance.getEntriesByName("lodera:first-view").length > 0`), 30000, 20);
    const view = await app.evaluate(`performance.timeOrigin + performance.getEntriesByName("lodera:first-view")[0].startTime`);
    app.closeSocket();
    const session = startOf(runHome, (argv) => argv.some((a) => a.endsWith("scripts/desktop-session"))) - run.startedAt;
    const program = startOf(runHome, (argv) => argv[0].endsWith("/lodera")) - run.startedAt;
    return { session, program, view: view - run.startedAt, own: view - run.startedAt - program, banner };
  } finally {
    process.kill(run.child.pid, "SIGTERM");
    await waitFor("the end of scripts/run", () => run.child.exitCode !== null || run.child.signalCode !== null, 30000);
    await stopProcess(run.child);
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const s = (ms) => `${(ms / 1000).toFixed(2)} s`;
const line = (name, t) =>
  console.log(
    `${name.padEnd(28)} first view ${s(t.view)} | packages, build, vault ${s(t.session)}, ` +
      `private session ${s(t.program - t.session)}, program's own start → first view ${s(t.own)} | banner ${s(t.banner)}`,
  );

const root = mkdtempSync(join(tmpdir(), "lodera-bench-run-"));
chmodSync(root, 0o755); // the vault's server walks down to its folder as its own user
try {
  const runHome = join(root, "run-home");
  line("first start of a run folder", await oneStart(runHome));
  const samples = [];
  for (let i = 0; i < runs; i++) {
    // As a developer starts it again: not in the very second the last run ended, while
    // the machine still tears its processes down.
    await new Promise((r) => setTimeout(r, 3000));
    samples.push(await oneStart(runHome));
  }
  line(`start again (median of ${runs})`, {
    view: median(samples.map((t) => t.view)),
    session: median(samples.map((t) => t.session)),
    program: median(samples.map((t) => t.program)),
    own: median(samples.map((t) => t.own)),
    banner: median(samples.map((t) => t.banner)),
  });
  console.log(`  each: ${samples.map((t) => `${s(t.view)} (${s(t.session)} + ${s(t.program - t.session)} + ${s(t.own)})`).join(", ")}`);
} finally {
  removeFolder(root);
}
