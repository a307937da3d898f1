import type { Server } from "node:http";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { emit, launchChromium, openPage, screenshot, serveDist, styleOf, type Script } from "./harness";

let browser: Browser;
let server: Server;
let origin: string;

beforeAll(async () => {
  ({ server, origin } = await serveDist());
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  server?.close();
});

const at = 1765735524; // 2025-12-14 18:05:24 UTC
const session = {
  connected: true,
  username: "marie",
  org: "Martin",
  webdavUrl: "https://dav.lodera.example",
  appUrl: "https://app.lodera.example",
  deviceName: "portable",
  syncRoot: "/home/marie/Documents/Coffre familial",
  syncZone: "/Famille",
  notifications: true,
  spaceId: "s1",
  spaceKind: "family",
  spaceCount: 1,
};
const status = { phase: "idle", message: "À jour", lastSync: at };
const zone = (path: string, name: string) => ({ path, name, writable: true, serverWritable: true, forced: false, allow: "PUT" });

const scripts: Record<string, Script> = {
  loading: { answers: { get_sync_status: status }, hang: ["get_session"] },
  pairing: { answers: { get_session: { ...session, connected: false }, get_sync_status: status } },
  setup: {
    answers: {
      get_session: { ...session, syncZone: null, syncRoot: null },
      get_sync_status: status,
      list_zones: [zone("/Famille", "Famille"), zone("/Pro", "Bureau")],
    },
  },
  dashboard: {
    answers: { get_session: session, get_sync_status: status, "plugin:app|version": "0.2.0", "plugin:updater|check": null },
  },
  updateOffered: {
    answers: {
      get_session: session,
      get_sync_status: status,
      "plugin:app|version": "0.2.0",
      "plugin:updater|check": { rid: 1, version: "0.3.0", currentVersion: "0.2.0", date: null, body: null, rawJson: {} },
    },
    hang: ["plugin:updater|download_and_install"],
  },
};

async function open(name: keyof typeof scripts, options = {}): Promise<Page> {
  return openPage(browser, origin, scripts[name], options);
}

function activity(n: number) {
  const kinds = ["downloaded", "uploaded", "moved", "folder", "removed", "pushed", "conflict", "waiting"];
  return { kind: kinds[n % kinds.length], name: `document-${n}.pdf`, path: `/Famille/document-${n}.pdf`, at: at + n * 60 };
}

describe("card views", () => {
  it.each(["loading", "pairing", "setup"] as const)("%s: one card centred in a frame as tall as the window", async (name) => {
    const page = await open(name);
    if (name === "setup") await page.waitForSelector("button.choice");
    const viewport = page.viewportSize()!;
    const shell = (await page.locator("main.shell").boundingBox())!;
    const card = (await page.locator("section.card").boundingBox())!;
    expect(shell.height).toBe(viewport.height);
    expect(card.width).toBe(380);
    expect(Math.abs(card.x + card.width / 2 - viewport.width / 2)).toBeLessThan(1);
    expect(Math.abs(card.y + card.height / 2 - viewport.height / 2)).toBeLessThan(1);
    const logo = (await page.locator(".mark svg").boundingBox())!;
    const mark = (await page.locator(".mark").boundingBox())!;
    expect([logo.width, logo.height, mark.width, mark.height]).toEqual([26, 26, 56, 56]);
    expect(await styleOf(page, "body", ["user-select"])).toEqual({ "user-select": "none" });
    if (name !== "loading") {
      expect(await styleOf(page, "h1", ["font-size", "margin-top", "font-weight"])).toEqual({
        "font-size": "30px",
        "margin-top": "6px",
        "font-weight": "700",
      });
    }
    await screenshot(page, name);
    await page.context().close();
  });

  it("setup: a folder refused for another account shows the warning box", async () => {
    const page = await openPage(browser, origin, {
      answers: {
        get_session: { ...session, syncRoot: null },
        get_sync_status: status,
        "plugin:path|resolve_directory": "/home/marie",
        "plugin:dialog|open": "/media/cle/Coffre",
      },
      fail: {
        set_sync_root: {
          code: "wrong_owner",
          message:
            "Ce dossier tient déjà le miroir d'un autre compte (paul · /Pro). Ses fichiers seraient envoyés dans le drive de ce compte-ci. Choisissez un autre dossier, ou confirmez.",
        },
      },
    });
    await page.click("button.cta");
    await page.waitForSelector(".warn");
    expect(await styleOf(page, ".warn", ["text-align", "border-top-color", "border-radius"])).toEqual({
      "text-align": "left",
      "border-top-color": "rgba(201, 162, 74, 0.35)",
      "border-radius": "12px",
    });
    await screenshot(page, "setup-adopt");
    await page.context().close();
  });
});

describe("dashboard", () => {
  it("lays out the header, a long row, the actions and a scrolling feed", async () => {
    const page = await open("dashboard");
    await page.waitForSelector(".badge.ok");
    await emit(page, "sync:status", { phase: "syncing", message: null, lastSync: at });
    await emit(page, "sync:progress", { name: "releve-banque-2025.pdf", direction: "down", done: 420, total: 1000 });
    // Settled changes arrive in batches, oldest first.
    await emit(page, "sync:activity", Array.from({ length: 40 }, (_, i) => activity(i + 1)));
    await page.waitForSelector(".progress");

    expect(await styleOf(page, ".who h1", ["font-size", "margin-top"])).toEqual({ "font-size": "21px", "margin-top": "2px" });
    expect(await styleOf(page, ".who .kicker", ["margin-top"])).toEqual({ "margin-top": "0px" });
    expect(await styleOf(page, ".feed .kicker", ["margin-top"])).toEqual({ "margin-top": "0px" });
    expect(await styleOf(page, ".badge.run", ["color"])).toEqual({ color: "rgb(201, 162, 74)" });
    const logo = (await page.locator(".mark.small svg").boundingBox())!;
    const mark = (await page.locator(".mark.small").boundingBox())!;
    expect([logo.width, logo.height, mark.width, mark.height]).toEqual([20, 20, 42, 42]);

    const actions = await page.$$eval(".actions button", (buttons) =>
      buttons.map((b) => ({ margin: getComputedStyle(b).marginTop, grow: getComputedStyle(b).flexGrow })),
    );
    expect(actions).toEqual([
      { margin: "0px", grow: "1" },
      { margin: "0px", grow: "0" },
      { margin: "0px", grow: "0" },
      { margin: "0px", grow: "0" },
    ]);

    // The folder's row: the value ends in an ellipsis on one line, the label never wraps.
    await page.setViewportSize({ width: 520, height: 700 });
    await page.evaluate(() => {
      const b = document.querySelector(".row b")!;
      b.textContent = "/home/marie/Documents/" + "dossier-tres-long/".repeat(12) + "Coffre";
    });
    const row = await page.$eval(".row", (r) => {
      const span = r.querySelector("span")!;
      const b = r.querySelector("b")!;
      const line = parseFloat(getComputedStyle(b).lineHeight) || b.getBoundingClientRect().height;
      return {
        overflow: getComputedStyle(b).textOverflow,
        clipped: b.scrollWidth > b.clientWidth,
        oneLine: b.getBoundingClientRect().height <= line + 1,
        labelOneLine: span.getBoundingClientRect().height <= b.getBoundingClientRect().height + 1,
      };
    });
    expect(row).toEqual({ overflow: "ellipsis", clipped: true, oneLine: true, labelOneLine: true });
    await page.setViewportSize({ width: 900, height: 700 });

    const feed = await page.$eval(".feed ul", (ul) => ({ height: ul.clientHeight, scrolls: ul.scrollHeight > ul.clientHeight }));
    expect(feed).toEqual({ height: 210, scrolls: true });
    const times = await styleOf(page, ".feed time", ["font-variant-numeric"]);
    expect(times).toEqual({ "font-variant-numeric": "tabular-nums" });

    // Taller than the window: the frame scrolls, the panel stays at the top.
    const frame = await page.$eval("main.shell.wide", (m) => ({ overflowY: getComputedStyle(m).overflowY, top: m.querySelector(".panel")!.getBoundingClientRect().top }));
    expect(frame).toEqual({ overflowY: "auto", top: 40 });

    await screenshot(page, "dashboard");
    await page.context().close();
  });

  it("says files wait in amber, in the badge and on the feed's line that names one", async () => {
    const page = await open("dashboard");
    await page.waitForSelector(".badge.ok");
    await emit(page, "sync:status", { phase: "waiting", message: "2 fichiers en attente", lastSync: at });
    await emit(page, "sync:activity", [{ kind: "waiting", name: "a.pdf", path: "/Famille/a.pdf", at }]);
    await page.waitForSelector(".badge.wait");
    expect(await page.textContent(".badge")).toBe("Fichiers en attente");
    expect(await styleOf(page, ".badge.wait", ["color"])).toEqual({ color: "rgb(240, 208, 138)" });
    expect(await styleOf(page, ".tag.waiting", ["color"])).toEqual({ color: "rgb(240, 208, 138)" });
    await screenshot(page, "dashboard-waiting");
    await page.context().close();
  });

  it.each([
    [{}, "0.12s, 0.12s", "0.2s"],
    [{ reducedMotion: "reduce" as const }, "0s", "0s"],
  ])("transitions with %j", async (options, cta, bar) => {
    const page = await open("dashboard", options);
    await emit(page, "sync:progress", { name: "a.pdf", direction: "up", done: 1, total: 2 });
    await page.waitForSelector(".bar span");
    expect((await styleOf(page, ".cta", ["transition-duration"]))["transition-duration"]).toBe(cta);
    expect((await styleOf(page, ".bar span", ["transition-duration"]))["transition-duration"]).toBe(bar);
    await page.context().close();
  });

  it.each([
    ["Europe/Paris", "14/12/2025 19:05:24", "19:05"],
    ["America/New_York", "14/12/2025 13:05:24", "13:05"],
    ["Asia/Tokyo", "15/12/2025 03:05:24", "03:05"],
  ])("dates and times in fr-FR, local time of %s", async (timezoneId, lastSync, time) => {
    const page = await open("dashboard", { timezoneId });
    await emit(page, "sync:activity", [activity(0)]);
    await page.waitForSelector(".feed time");
    const shown = await page.$$eval(".row", (rows) =>
      Object.fromEntries(rows.map((r) => [r.querySelector("span")!.textContent, r.querySelector("b")!.textContent])),
    );
    expect(shown["Dernière synchronisation"]).toBe(lastSync);
    expect(await page.textContent(".feed time")).toBe(time);
    await page.context().close();
  });
});

describe("update footer", () => {
  it("closes the panel with its note at 13px, muted, with no margin or width limit", async () => {
    const page = await open("dashboard");
    await page.waitForFunction(() => document.querySelector(".update .foot")?.textContent === "Lodera 0.2.0 · à jour");
    expect(await page.$eval(".panel", (p) => p.lastElementChild!.className)).toBe("update");
    expect(
      await styleOf(page, ".update .foot", ["font-size", "opacity", "line-height", "margin-top", "max-width"]),
    ).toEqual({ "font-size": "13px", opacity: "0.8", "line-height": "19.5px", "margin-top": "0px", "max-width": "none" });
    expect(await styleOf(page, ".update", ["display", "justify-content", "padding-top"])).toEqual({
      display: "flex",
      "justify-content": "space-between",
      "padding-top": "14px",
    });
    await screenshot(page, "update-current");
    await page.context().close();
  });

  it("offers a release, then shows the install bar across the footer", async () => {
    const page = await open("updateOffered");
    await page.waitForSelector("text=Mettre à jour et redémarrer");
    expect(await page.textContent(".update p")).toBe("Lodera 0.3.0 est disponible — vous avez la 0.2.0.");
    await screenshot(page, "update-offered");
    await page.click("text=Mettre à jour et redémarrer");
    await page.waitForSelector(".update .bar");
    expect(await page.textContent(".update p")).toBe("Installation…");
    expect(await page.$eval(".update .bar", (b) => b.getBoundingClientRect().width > 200)).toBe(true);
    await screenshot(page, "update-installing");
    await page.context().close();
  });
});
