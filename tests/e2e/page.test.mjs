// The page inside the real program: the view each start leads to, as a user sees it.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { settingsRecord, startApp, waitFor } from "./harness.mjs";

const SPACE = "0123456789abcdef";

const settings = settingsRecord;

// A loopback address where nothing listens: the vault is unreachable at once.
function closedPort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// What the page shows: the title, the kicker, the buttons and the error line.
function view(app) {
  return app.evaluate(`(() => {
    const text = (el) => (el ? el.textContent : null);
    return {
      title: text(document.querySelector("h1")),
      kicker: text(document.querySelector(".kicker")),
      lede: text(document.querySelector(".lede")),
      buttons: [...document.querySelectorAll("button")].map((b) => [b.textContent, b.disabled]),
      error: text(document.querySelector(".error")),
    };
  })()`);
}

async function viewWithTitle(app, title) {
  return waitFor(`the view "${title}"`, async () => {
    const shown = await view(app);
    return shown.title === title ? shown : null;
  });
}

test("a first start shows the pairing card", async (t) => {
  const app = await startApp();
  t.after(() => app.stop());
  const shown = await viewWithTitle(app, "Lodera");
  assert.equal(shown.kicker, "Application de bureau");
  assert.deepEqual(shown.buttons, [["Connecter cet ordinateur", false]]);
  assert.equal(shown.error, null);
  // The stylesheet is the embedded one: the card's title has its size.
  assert.equal(await app.evaluate(`getComputedStyle(document.querySelector("h1")).fontSize`), "30px");
  await app.screenshot("page-pairing");
});

test("a restored session without a zone shows the setup card, its folder button held", async (t) => {
  const port = await closedPort();
  const app = await startApp({
    tokens: { [SPACE]: "tok-e2e-setup" },
    settings: settings({
      webdavUrl: `http://127.0.0.1:${port}`,
      username: "marie",
      org: "Martin",
      spaceId: SPACE,
      spaceKind: "family",
    }),
  });
  t.after(() => app.stop());
  const shown = await viewWithTitle(app, "Mettons le coffre en place");
  assert.equal(shown.kicker, "Foyer Martin");
  // No vault to list zones from: no zone buttons, the folder button stays disabled and
  // no error line is shown.
  assert.deepEqual(shown.buttons, [["Choisir le dossier…", true]]);
  assert.equal(shown.error, null);
  await app.screenshot("page-setup");
});

test("a restored session with a zone and a folder shows the dashboard", async (t) => {
  const port = await closedPort();
  const root = mkdtempSync(join(tmpdir(), "lodera-e2e-coffre-"));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const app = await startApp({
    tokens: { [SPACE]: "tok-e2e-dashboard" },
    settings: settings({
      webdavUrl: `http://127.0.0.1:${port}`,
      username: "marie",
      org: "Martin",
      spaceId: SPACE,
      spaceKind: "family",
      syncZone: "/Famille",
      syncRoot: root,
    }),
  });
  t.after(() => app.stop());
  const shown = await viewWithTitle(app, "Coffre synchronisé");
  assert.equal(shown.kicker, "Foyer Martin");
  const texts = shown.buttons.map(([text]) => text);
  // A run under way names the first button after itself.
  assert.ok(["Synchroniser maintenant", "Synchronisation…"].includes(texts[0]), texts[0]);
  // The update footer's "Vérifier" closes the panel.
  assert.deepEqual(texts.slice(1), ["Ouvrir le dossier", "Changer de dossier…", "Déconnecter", "Vérifier"]);
  const rows = await app.evaluate(`Object.fromEntries([...document.querySelectorAll(".row")].map(
    (r) => [r.querySelector("span").textContent, r.querySelector("b").textContent]))`);
  assert.equal(rows["Dossier sur cet ordinateur"], root);
  assert.equal(rows["Partie du coffre miroitée"], "/Famille");
  assert.ok(
    ["En attente", "À jour", "Synchronisation…", "Synchronisation interrompue", "Fichiers en attente"].includes(
      await app.evaluate(`document.querySelector(".badge").textContent`),
    ),
  );
  await app.screenshot("page-dashboard");
});
