// Serves the built page from dist/ on a loopback port and opens it in Debian's Chromium
// with a scripted `window.__LODERA__`, set by an init script before the page's own.

import { createServer, type Server } from "node:http";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContextOptions, type Page } from "playwright-core";

const webDir = resolve(fileURLToPath(new URL("..", import.meta.url)));
const distDir = join(webDir, "dist");
export const artifactsDir = process.env.LODERA_PAGE_ARTIFACTS ?? join(webDir, "..", "build", "page-artifacts");

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
};

export function serveDist(): Promise<{ server: Server; origin: string }> {
  if (!existsSync(join(distDir, "index.html"))) throw new Error(`no page in ${distDir}: run vite build first`);
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    const file = normalize(join(distDir, path === "/" ? "index.html" : path));
    if (!file.startsWith(distDir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      if (address === null || typeof address === "string") throw new Error("no port");
      ok({ server, origin: `http://127.0.0.1:${address.port}` });
    }),
  );
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-sync",
      "--no-first-run",
      "--no-default-browser-check",
      "--metrics-recording-only",
      "--disable-features=Translate,OptimizationHints,MediaRouter",
    ],
  });
}

// What the fake bridge answers: a value per command, `null` included; a command listed
// under `hang` never answers, one under `fail` fails with the given value.
export interface Script {
  answers: Record<string, unknown>;
  hang?: string[];
  fail?: Record<string, unknown>;
}

function installFakeBridge(script: Script) {
  const callbacks = new Map<number, (message: unknown) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  let nextId = 1;
  const w = window as unknown as Record<string, unknown>;
  w.__calls = [] as unknown[];
  w.__LODERA__ = {
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      (w.__calls as unknown[]).push({ cmd, args });
      if (cmd === "plugin:event|listen") {
        const id = nextId++;
        listeners.set(id, { event: args.event as string, handler: args.handler as number });
        return Promise.resolve(id);
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(args.eventId as number);
        return Promise.resolve(null);
      }
      if (script.hang?.includes(cmd)) return new Promise(() => {});
      if (script.fail && cmd in script.fail) return Promise.reject(script.fail[cmd]);
      if (cmd in script.answers) return Promise.resolve(structuredClone(script.answers[cmd]));
      return Promise.reject(`Command ${cmd} not found`);
    },
    callback(fn: (message: unknown) => void) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    uncallback(id: number) {
      callbacks.delete(id);
    },
  };
  w.__emit = (event: string, payload: unknown) => {
    for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
  };
  w.__subscriptions = () => listeners.size;
}

export async function openPage(
  browser: Browser,
  origin: string,
  script: Script,
  options: BrowserContextOptions = {},
): Promise<Page> {
  const context = await browser.newContext({
    viewport: { width: 900, height: 700 },
    locale: "fr-FR",
    timezoneId: "Europe/Paris",
    ...options,
  });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await page.addInitScript(installFakeBridge, script);
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => (window as unknown as { __subscriptions(): number }).__subscriptions() === 3);
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  return page;
}

export function emit(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(
    ([e, p]) => (window as unknown as { __emit(e: string, p: unknown): void }).__emit(e as string, p),
    [event, payload] as const,
  );
}

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(artifactsDir, { recursive: true });
  const path = join(artifactsDir, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

// Computed style values of the first element that matches.
export function styleOf(page: Page, selector: string, properties: string[]): Promise<Record<string, string>> {
  return page.$eval(
    selector,
    (el, props) => {
      const style = getComputedStyle(el);
      return Object.fromEntries(props.map((p) => [p, style.getPropertyValue(p)]));
    },
    properties,
  );
}
