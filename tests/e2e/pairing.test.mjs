// The browser pairing's time-out inside the real program: `lodera_short_pairing` is the
// program with its wait for the browser cut to 20 seconds. The desktop's browser opens
// the invitation and asks the listener for a site icon only, as a browser left on a page
// that never answers would.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, writeFileSync, chmodSync, existsSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDir, removeFolder, settingsRecord, startApp, waitFor, withTestBrowser } from "./harness.mjs";

const shortWait = join(buildDir, "lodera_short_pairing");
const TIMEOUT_TEXT = "Délai dépassé : aucune réponse du navigateur.";

// Answers whether something accepts connections on the loopback port.
function portOpen(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });
}

// A browser that logs the address it opens, asks the listener for /favicon.ico and logs
// the status, and never sends the browser's answer.
function silentBrowser(folder, log) {
  const script = join(folder, "silent-browser.sh");
  writeFileSync(
    script,
    `#!/bin/sh
echo "open $1" >>"${log}"
port=$(printf '%s' "$1" | sed -E 's/.*[?&]port=([0-9]+).*/\\1/')
curl -sS --noproxy '*' --max-time 10 -o /dev/null -w 'favicon %{http_code}\\n' "http://127.0.0.1:$port/favicon.ico" >>"${log}"
`,
  );
  chmodSync(script, 0o755);
  return script;
}

function view(app) {
  return app.evaluate(`({
    title: document.querySelector("h1")?.textContent ?? null,
    buttons: [...document.querySelectorAll("button")].map((b) => [b.textContent, b.disabled]),
    error: document.querySelector("p.error")?.textContent ?? null,
  })`);
}

test("a browser that never answers ends the pairing with the time-out text, the port closed and nothing stored", async (t) => {
  const folder = mkdtempSync(join(tmpdir(), "lodera-e2e-pairing-"));
  const log = join(folder, "browser.log");
  const browser = silentBrowser(folder, log);
  const app = await startApp({
    binary: shortWait,
    settings: settingsRecord({ appUrl: "https://app.example.invalid/" }),
    // An entry of another space, so the keyring is seen to be read.
    tokens: { "0123456789abcdef": "tok-other" },
    prepare: (folders) => {
      withTestBrowser(folders, log);
      // The desktop entry of withTestBrowser runs the silent browser instead.
      const entry = join(folders.data, "applications", "lodera-test-browser.desktop");
      writeFileSync(entry, readFileSync(entry, "utf8").replace(/^Exec=.*$/m, `Exec=${browser} %u`));
    },
    env: { BROWSER: browser },
  }).catch((err) => {
    removeFolder(folder);
    throw err;
  });
  t.after(async () => {
    await app.stop();
    removeFolder(folder);
  });
  assert.deepEqual(app.keyringAccounts(), ["0123456789abcdef"]);

  await waitFor("the pairing card", async () => (await view(app)).title === "Lodera");
  await app.evaluate(`[...document.querySelectorAll("button")]
    .find((b) => b.textContent === "Connecter cet ordinateur").click()`);
  await waitFor("the button held while the browser is awaited", async () =>
    JSON.stringify((await view(app)).buttons) === JSON.stringify([["Autorisez dans le navigateur…", true]]),
  );

  // The listener was up while the program waited: it answered the stray request.
  const opened = await waitFor("the browser's log", () => existsSync(log) && /^favicon \d+$/m.test(readFileSync(log, "utf8")));
  assert.ok(opened);
  const seen = readFileSync(log, "utf8");
  const port = Number(seen.match(/^open https:\/\/app\.example\.invalid\/fr\/device\?port=(\d+)&state=[0-9a-f]{64}&name=/m)[1]);
  assert.match(seen, /^favicon 404$/m);

  const shown = await waitFor(
    "the time-out on the pairing card",
    async () => {
      const now = await view(app);
      return now.error === TIMEOUT_TEXT ? now : null;
    },
    60000,
  );
  assert.deepEqual(shown.buttons, [["Connecter cet ordinateur", false]]);
  await app.screenshot("pairing-timeout");

  assert.equal(await portOpen(port), false, "the listener's port is closed");
  assert.deepEqual(app.keyringAccounts(), ["0123456789abcdef"], "nothing new in the keyring");
  const session = await app.invoke("get_session");
  assert.equal(session.value.connected, false);
  assert.equal(app.readSettings().includes("tok-"), false);
});
