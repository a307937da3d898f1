// The page's road in the real program, as a new user takes it: the pairing card, the
// pairing through the desktop's (test) browser, the one writable zone taken by itself,
// the folder chosen in the shell's dialog, then the dashboard, where a file dropped into
// the folder shows in the feed as sent.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { removeFolder, sourceDir, startApp, startFakeService, startVault, waitFor, withTestBrowser } from "./harness.mjs";

const TOKEN = "jeton-e2e-0123456789";
const here = join(sourceDir, "tests", "e2e");

const title = (app) => app.evaluate(`document.querySelector("h1")?.textContent ?? null`);

test("from the pairing card to a feed that fills as files move", async (t) => {
  const vault = await startVault(t, TOKEN);
  const appUrl = await startFakeService(t, TOKEN, ["--pair-token", TOKEN, "--pair-username", "demo", "--pair-org", "Démo"]);
  // The mirrored folder, and apart from it the browser's log and the page it read
  // (browser.log.page): both removed once the program and what it started have ended.
  const folder = mkdtempSync(join(tmpdir(), "lodera-e2e-coffre-"));
  const browserFolder = mkdtempSync(join(tmpdir(), "lodera-e2e-browser-"));
  const log = join(browserFolder, "browser.log");
  const removeBoth = () => {
    removeFolder(folder);
    removeFolder(browserFolder);
  };
  t.after(removeBoth);
  const app = await startApp({
    keyring: true,
    prepare: (folders) => withTestBrowser(folders, log),
    env: { BROWSER: join(here, "test-browser.sh"), LODERA_E2E_BROWSER_LOG: log },
    settings: {
      webdavUrl: vault.webdavUrl, appUrl: `${appUrl}/`, username: null, org: null, syncRoot: null, syncZone: null,
      deviceName: "Poste de test", forcedWritable: [], forcedReadonly: [], notifications: false, spaceId: null,
      spaceKind: null, orgId: null, spaceDb: null, dormant: [],
    },
  });
  t.after(async () => {
    await app.stop();
    removeBoth();
  });

  await waitFor("the pairing card", async () => (await title(app)) === "Lodera");
  await app.screenshot("road-pairing");
  await app.evaluate(`document.querySelector("button.cta").click()`);
  await waitFor("the setup card", async () => (await title(app)) === "Mettons le coffre en place", 60000);
  assert.match(await app.evaluate(`document.querySelector(".kicker").textContent`), /^Foyer \S/);
  await app.screenshot("road-setup");
  // One writable zone: taken by itself, and the folder button opens.
  await waitFor("the folder button", () => app.evaluate(`document.querySelector("button.cta")?.disabled === false`), 30000);
  assert.equal(JSON.parse(app.readSettings()).syncZone, "/Documents");

  await app.evaluate(`document.querySelector("button.cta").click()`);
  const x = (args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: app.display } }).toString().trim();
  const dialog = await waitFor("the folder dialog", () => {
    try {
      return x(["search", "--name", "^Choisissez le dossier du coffre$"]).split("\n")[0];
    } catch {
      return null;
    }
  });
  x(["windowfocus", "--sync", dialog]);
  x(["type", "--delay", "15", folder]);
  x(["key", "Return"]);

  await waitFor("the dashboard", async () => (await title(app)) === "Coffre synchronisé", 30000);
  await app.screenshot("road-dashboard");

  writeFileSync(join(folder, "facture.pdf"), "%PDF-1.4 facture\n");
  const item = await waitFor(
    "the sent file in the feed",
    () =>
      app.evaluate(`(() => {
        const li = [...document.querySelectorAll(".feed li")].find((l) => l.querySelector(".name").textContent === "facture.pdf");
        return li ? [li.querySelector(".tag").className, li.querySelector(".tag").textContent] : null;
      })()`),
    60000,
    250,
  );
  assert.deepEqual(item, ["tag uploaded", "envoyé"]);
  await waitFor("the idle badge", () => app.evaluate(`document.querySelector(".badge").textContent === "À jour"`), 30000);
  await app.screenshot("road-feed");
});
