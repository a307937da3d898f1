import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Channel } from "../bridge";
import { installShell, session, type Deferred, type FakeShell } from "../test/fakeShell";
import type { UpdateHandle } from "../records";
import { installPercent, UPDATE_CHECK_INTERVAL } from "../update/use_updater";
import { DashboardView } from "./DashboardView";
import { UpdateFooter } from "./UpdateFooter";

let shell: FakeShell;

const release: UpdateHandle = {
  rid: 7,
  version: "0.3.0",
  currentVersion: "0.2.0",
  date: null,
  body: null,
  rawJson: {},
};

beforeEach(() => {
  vi.useFakeTimers();
  shell = installShell();
  shell.answer("plugin:app|version", "0.2.0");
  shell.answer("plugin:updater|check", null);
  shell.answer("plugin:process|restart", null);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

// Lets every settled answer reach the footer.
async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function footer(): { text: string; buttons: Array<[string, boolean]>; bold: string | null; bar: string | null } {
  const block = document.querySelector(".update");
  if (!block) throw new Error("no footer");
  return {
    text: block.querySelector("p")!.textContent ?? "",
    buttons: [...block.querySelectorAll("button")].map((b) => [b.textContent ?? "", b.disabled]),
    bold: block.querySelector("b")?.textContent ?? null,
    bar: block.querySelector<HTMLElement>(".bar span")?.style.width ?? null,
  };
}

function count(cmd: string): number {
  return shell.names().filter((n) => n === cmd).length;
}

// Shows the footer with a release on offer and holds its install command.
async function offerAndInstall(): Promise<{ install: Deferred<null>; send: (message: unknown) => void }> {
  shell.answer("plugin:updater|check", release);
  const install = shell.hold<null>("plugin:updater|download_and_install");
  render(<UpdateFooter />);
  await settle();
  fireEvent.click(screen.getByText("Mettre à jour et redémarrer"));
  await settle();
  const [args] = shell.argsOf("plugin:updater|download_and_install");
  expect(args.rid).toBe(7);
  const channel = args.onEvent as Channel<unknown>;
  expect(JSON.parse(JSON.stringify(channel))).toBe(`__CHANNEL__:${channel.id}`);
  let index = 0;
  const send = (message: unknown) => {
    act(() => void shell.deliver(channel.id, { index: index++, message }));
  };
  return { install, send };
}

describe("install percentage", () => {
  it.each([
    [250, 1000, 25],
    [505, 1000, 51], // 50.5 rounds half up
    [23, 40, 58], // 57.5, exact for whole bytes
    [29, 200, 15], // 14.5
    [1, 3, 33],
    [150, 100, 150], // more than announced: not capped
    [10, 0, null],
  ])("%j of %j gives %j", (received, size, percent) => {
    expect(installPercent(received, size)).toBe(percent);
  });
});

describe("UpdateFooter", () => {
  it("asks the version and checks at once; nothing newer reads as up to date", async () => {
    render(<UpdateFooter />);
    await settle();
    expect(count("plugin:app|version")).toBe(1);
    expect(count("plugin:updater|check")).toBe(1);
    expect(shell.argsOf("plugin:updater|check")).toEqual([{}]);
    expect(footer()).toEqual({ text: "Lodera 0.2.0 · à jour", buttons: [["Vérifier", false]], bold: null, bar: null });
    expect(document.querySelector(".update p")!.className).toBe("foot");
    expect(document.querySelector(".update button")!.className).toBe("ghost quiet");
  });

  it("disables Vérifier only while a check is under way", async () => {
    const first = shell.hold("plugin:updater|check");
    render(<UpdateFooter />);
    await settle();
    expect(footer()).toMatchObject({
      text: "Lodera 0.2.0 · recherche d'une mise à jour…",
      buttons: [["Vérifier", true]],
    });
    first.reject("Command plugin:updater|check failed");
    await settle();
    expect(footer()).toMatchObject({ text: "Lodera 0.2.0 · mise à jour injoignable", buttons: [["Vérifier", false]] });

    shell.answer("plugin:updater|check", null);
    fireEvent.click(screen.getByText("Vérifier"));
    await settle();
    expect(count("plugin:updater|check")).toBe(2);
    expect(footer()).toMatchObject({ text: "Lodera 0.2.0 · à jour", buttons: [["Vérifier", false]] });
  });

  it("checks again every six hours, and Vérifier does not move the timer", async () => {
    render(<UpdateFooter />);
    await settle();
    await advance(UPDATE_CHECK_INTERVAL / 2);
    fireEvent.click(screen.getByText("Vérifier"));
    await settle();
    expect(count("plugin:updater|check")).toBe(2);
    await advance(UPDATE_CHECK_INTERVAL / 2 - 1);
    expect(count("plugin:updater|check")).toBe(2);
    await advance(1);
    expect(count("plugin:updater|check")).toBe(3);
    await advance(UPDATE_CHECK_INTERVAL);
    expect(count("plugin:updater|check")).toBe(4);
    expect(count("plugin:app|version")).toBe(1);
  });

  it("offers a newer release with the running version, without Vérifier", async () => {
    shell.answer("plugin:updater|check", release);
    render(<UpdateFooter />);
    await settle();
    expect(footer()).toEqual({
      text: "Lodera 0.3.0 est disponible — vous avez la 0.2.0.",
      buttons: [["Mettre à jour et redémarrer", false]],
      bold: "Lodera 0.3.0",
      bar: null,
    });
    expect(document.querySelector(".update button")!.className).toBe("ghost");
  });

  it("shows the percentage while it installs, then restarts once the install answers", async () => {
    const { install, send } = await offerAndInstall();
    expect(footer()).toEqual({ text: "Installation…", buttons: [], bold: null, bar: "0%" });
    send({ event: "Started", data: { contentLength: 1000 } });
    expect(footer().bar).toBe("0%");
    send({ event: "Progress", data: { chunkLength: 250 } });
    expect(footer()).toEqual({ text: "Installation… 25 %", buttons: [], bold: " 25 %", bar: "25%" });
    send({ event: "Progress", data: { chunkLength: 255 } });
    expect(footer()).toMatchObject({ bold: " 51 %", bar: "51%" });
    send({ event: "Finished" });
    expect(footer()).toEqual({ text: "Lodera 0.2.0", buttons: [["Vérifier", false]], bold: null, bar: null });
    expect(count("plugin:process|restart")).toBe(0);
    install.resolve(null);
    await settle();
    expect(count("plugin:process|restart")).toBe(1);
    expect(shell.names().indexOf("plugin:process|restart")).toBeGreaterThan(
      shell.names().indexOf("plugin:updater|download_and_install"),
    );
  });

  it.each([
    ["a length not given", null],
    ["a length of 0", 0],
  ])("shows no percentage and an empty bar for %s", async (_name, contentLength) => {
    const { install, send } = await offerAndInstall();
    send({ event: "Started", data: { contentLength } });
    send({ event: "Progress", data: { chunkLength: 4096 } });
    expect(footer()).toEqual({ text: "Installation…", buttons: [], bold: null, bar: "0%" });
    send({ event: "Finished" });
    install.resolve(null);
    await settle();
    expect(footer().text).toBe("Lodera 0.2.0");
  });

  it("goes past 100 % when more arrives than was announced", async () => {
    const { send } = await offerAndInstall();
    send({ event: "Started", data: { contentLength: 100 } });
    send({ event: "Progress", data: { chunkLength: 150 } });
    expect(footer()).toMatchObject({ text: "Installation… 150 %", bar: "150%" });
  });

  it("delivers events in the order the shell numbered them", async () => {
    const { install } = await offerAndInstall();
    const channel = shell.argsOf("plugin:updater|download_and_install")[0].onEvent as Channel<unknown>;
    act(() => void shell.deliver(channel.id, { index: 1, message: { event: "Progress", data: { chunkLength: 40 } } }));
    expect(footer().bold).toBe(null);
    act(() => void shell.deliver(channel.id, { index: 0, message: { event: "Started", data: { contentLength: 80 } } }));
    expect(footer().bold).toBe(" 50 %");
    install.resolve(null);
    await settle();
  });

  it("ends a refused signature on the unreachable line, and never restarts", async () => {
    const { install, send } = await offerAndInstall();
    send({ event: "Started", data: { contentLength: 10 } });
    send({ event: "Progress", data: { chunkLength: 10 } });
    expect(footer().bold).toBe(" 100 %");
    send({ event: "Finished" });
    expect(footer().text).toBe("Lodera 0.2.0");
    install.reject("mise à jour : la signature ne correspond pas");
    await settle();
    expect(footer()).toEqual({
      text: "Lodera 0.2.0 · mise à jour injoignable",
      buttons: [["Vérifier", false]],
      bold: null,
      bar: null,
    });
    expect(count("plugin:process|restart")).toBe(0);
    // The channel is closed: a late message changes nothing.
    const channel = shell.argsOf("plugin:updater|download_and_install")[0].onEvent as Channel<unknown>;
    expect(shell.deliver(channel.id, { index: 3, message: { event: "Finished" } })).toBe(false);
  });

  it("reads a failed restart as unreachable", async () => {
    shell.fail("plugin:process|restart", "the program's executable is unknown");
    const { install, send } = await offerAndInstall();
    send({ event: "Finished" });
    install.resolve(null);
    await settle();
    expect(footer().text).toBe("Lodera 0.2.0 · mise à jour injoignable");
  });

  it("shows a check that falls during an install until the next download event", async () => {
    const { send } = await offerAndInstall();
    send({ event: "Started", data: { contentLength: 100 } });
    shell.answer("plugin:updater|check", null);
    await advance(UPDATE_CHECK_INTERVAL);
    expect(footer().text).toBe("Lodera 0.2.0 · à jour");
    send({ event: "Progress", data: { chunkLength: 30 } });
    expect(footer().text).toBe("Installation… 30 %");
  });

  it("reads a failed version request as an empty version", async () => {
    shell.fail("plugin:app|version", "Command plugin:app|version not allowed by ACL");
    render(<UpdateFooter />);
    await settle();
    expect(footer().text).toBe("Lodera  · à jour");
    cleanup();
    shell.answer("plugin:updater|check", release);
    render(<UpdateFooter />);
    await settle();
    expect(footer().text).toBe("Lodera 0.3.0 est disponible — vous avez la .");
  });

  it("starts afresh each time it is shown and stops its timer when it goes", async () => {
    const first = render(<UpdateFooter />);
    await settle();
    first.unmount();
    render(<UpdateFooter />);
    await settle();
    expect(count("plugin:app|version")).toBe(2);
    expect(count("plugin:updater|check")).toBe(2);
    cleanup();
    await advance(2 * UPDATE_CHECK_INTERVAL);
    expect(count("plugin:updater|check")).toBe(2);
  });

  it("closes the dashboard", async () => {
    render(
      <DashboardView
        session={session()}
        status={null}
        progress={null}
        activity={[]}
        busy={null}
        error={null}
        run={async () => {}}
        onSession={() => {}}
      />,
    );
    await settle();
    expect(document.querySelector(".panel")!.lastElementChild!.className).toBe("update");
  });
});
