// `scripts/run` as a new user runs it, more than once in one clone: every run mirrors the
// same folder with the same vault both ways, a TERM leaves nothing running, the vault's
// secrets stay in files of this user and off every command line, and a run that finds
// the vault's port taken says so and starts nothing.

import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { removeFolder, startScriptRun, stopProcess, waitFor } from "./harness.mjs";

// The processes whose environment names this run folder: everything scripts/run started,
// whatever session or group it moved to (other users' processes are not readable).
function processesOf(runHome) {
  const mark = `LODERA_RUN_HOME=${runHome}`;
  const found = [];
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      if (readFileSync(`/proc/${pid}/environ`, "latin1").split("\0").includes(mark)) found.push(Number(pid));
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

// The command lines of every process that holds `text` in one.
function commandLinesWith(text) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const line = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").join(" ");
      if (line.includes(text)) found.push(line);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

const mode = (path) => statSync(path).mode & 0o777;

// TERM to the script alone, as a process manager sends it; then nothing it started runs.
async function stopRun(run, runHome) {
  process.kill(run.child.pid, "SIGTERM");
  const ended = await waitFor("scripts/run's end", () => run.child.exitCode !== null || run.child.signalCode !== null, 30000);
  assert.ok(ended);
  assert.doesNotMatch(run.stderr, /ended with status/, "a stop asked for is no failure");
  const left = await waitFor("nothing of the run left", () => processesOf(runHome).length === 0, 15000).then(
    () => [],
    () => processesOf(runHome),
  );
  assert.deepEqual(left, [], "processes of the run outlived it");
}

test("every scripts/run mirrors the same folder with the same vault, and a taken port starts nothing", async (t) => {
  const root = mkdtempSync(join(tmpdir(), "lodera-e2e-run-"));
  chmodSync(root, 0o755); // the vault's server walks down to its folder as its own user
  const runHome = join(root, "run-home");
  const runs = [];
  t.after(async () => {
    for (const run of runs) await stopProcess(run.child);
    for (const pid of processesOf(runHome)) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // gone meanwhile
      }
    }
    removeFolder(root);
  });

  const vaultDocuments = join(runHome, "vault-data", "Documents");
  const folder = join(runHome, "Lodera");
  let address = null;
  for (const round of [1, 2]) {
    // A file waits in the vault before the start: the start's run brings it down.
    mkdirSync(vaultDocuments, { recursive: true });
    writeFileSync(join(vaultDocuments, `du-coffre-${round}.txt`), `venu du coffre ${round}`);
    const run = await startScriptRun(runHome);
    runs.push(run);
    assert.ok(run.banner, `run ${round} ended before its banner:\n${run.stdout}\n${run.stderr}`);
    t.diagnostic(`run ${round}: banner after ${((Date.now() - run.startedAt) / 1000).toFixed(1)} s`);
    assert.equal(run.banner.folder, folder);
    assert.equal(run.banner.vaultFolder, vaultDocuments);
    assert.match(run.banner.vault, /^http:\/\/127\.0\.0\.1:\d+$/);
    if (round === 1) address = run.banner.vault;
    else assert.equal(run.banner.vault, address, "the vault keeps its address");
    assert.equal(readFileSync(join(runHome, "vault-port"), "utf8").trim(), address.split(":")[2]);

    await waitFor(
      `the vault's file in the folder (run ${round})`,
      () => existsSync(join(folder, `du-coffre-${round}.txt`)) && readFileSync(join(folder, `du-coffre-${round}.txt`), "utf8") === `venu du coffre ${round}`,
      60000,
      250,
    );
    writeFileSync(join(folder, `du-poste-${round}.txt`), `posé dans le dossier ${round}`);
    await waitFor(
      `the folder's file in the vault (run ${round})`,
      () => existsSync(join(vaultDocuments, `du-poste-${round}.txt`)) && readFileSync(join(vaultDocuments, `du-poste-${round}.txt`), "utf8") === `posé dans le dossier ${round}`,
      30000,
      250,
    );

    // The token: in files of this user alone, in no command line, and nowhere in the
    // script's output and log.
    const token = readFileSync(join(runHome, "vault-password"), "utf8");
    assert.ok(token.length >= 16);
    for (const name of ["vault-password", "vault.out", "tokens"]) assert.equal(mode(join(runHome, name)), 0o600, name);
    assert.deepEqual(commandLinesWith(token), []);
    for (const text of [run.stdout, run.stderr, readFileSync(join(runHome, "run.log"), "utf8"), readFileSync(join(runHome, "vault.out"), "utf8")])
      assert.ok(!text.includes(token), "the token shows in the output");

    await stopRun(run, runHome);
  }

  // The kept port taken by another program: said, with how to go on, and nothing started.
  const blocker = createServer();
  await new Promise((ok, fail) => blocker.once("error", fail).listen(Number(address.split(":")[2]), "127.0.0.1", ok));
  try {
    const run = await startScriptRun(runHome, { timeoutMs: 120000 });
    runs.push(run);
    assert.equal(run.banner, null);
    assert.equal(run.child.exitCode, 1);
    assert.match(run.stderr, new RegExp(`port ${address.replace("http://", "").replace(/\./g, "\\.")} is taken by another program`));
    assert.match(run.stderr, /nothing\s+was started/);
    assert.match(run.stderr, /mv .*run-home .*run-home\.old && scripts\/run/);
    assert.deepEqual(processesOf(runHome), []);
    assert.equal(readFileSync(join(runHome, "vault-port"), "utf8").trim(), address.split(":")[2], "the kept port stays");
  } finally {
    await new Promise((ok) => blocker.close(ok));
  }
});
