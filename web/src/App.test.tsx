import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { App, ACTIVITY_LIMIT } from "./App";
import { installShell, session, type FakeShell } from "./test/fakeShell";

let shell: FakeShell;

beforeEach(() => {
  shell = installShell();
  shell.answer("get_sync_status", { phase: "idle", message: "À jour", lastSync: 1765735524 });
  shell.answer("list_zones", []);
});

async function startWith(answer: unknown) {
  shell.answer("get_session", answer);
  const view = render(<App />);
  await waitFor(() => expect(screen.queryByText("Chargement…")).toBeNull());
  await waitFor(() => expect(shell.subscriptions()).toHaveLength(3));
  return view;
}

function progressLine() {
  return document.querySelector(".progress p")?.textContent ?? null;
}

function heading() {
  return screen.getByRole("heading", { level: 1 }).textContent;
}

describe("routing", () => {
  it.each([
    ["not connected", session({ connected: false }), "Lodera"],
    ["connected, zone and folder", session(), "Coffre synchronisé"],
    ["no zone", session({ syncZone: null }), "Mettons le coffre en place"],
    ["no folder", session({ syncRoot: null }), "Mettons le coffre en place"],
    ["folder is the empty text", session({ syncRoot: "" }), "Mettons le coffre en place"],
    ["zone is the empty text", session({ syncZone: "" }), "Mettons le coffre en place"],
    ["not connected, zone and folder kept", session({ connected: false, syncZone: "/F", syncRoot: "/r" }), "Lodera"],
  ])("%s", async (_, answer, title) => {
    await startWith(answer);
    expect(heading()).toBe(title);
  });

  it.each([
    ["never answers", () => new Promise(() => {})],
    ["fails", () => Promise.reject({ code: "other", message: "x" })],
  ])("a get_session that %s leaves the loading card", async (_, handler) => {
    shell.on("get_session", handler);
    render(<App />);
    await waitFor(() => expect(shell.subscriptions()).toHaveLength(3));
    expect(screen.getByText("Chargement…").className).toBe("lede");
    expect(shell.names().filter((n) => n === "get_session")).toHaveLength(1);
  });

  it("starts with the session, the status and the three subscriptions in order", async () => {
    await startWith(session());
    expect(shell.names()).toEqual([
      "get_session",
      "get_sync_status",
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|listen",
      // the dashboard's update footer
      "plugin:app|version",
      "plugin:updater|check",
    ]);
    expect(shell.argsOf("plugin:event|listen").map((a) => [a.event, a.target])).toEqual([
      ["sync:status", { kind: "Any" }],
      ["sync:activity", { kind: "Any" }],
      ["sync:progress", { kind: "Any" }],
    ]);
  });

  it("disconnecting onto no space leads to pairing, onto another space by its settings", async () => {
    await startWith(session());
    shell.answer("disconnect", session({ connected: true, org: "Durand", syncRoot: null }));
    fireEvent.click(screen.getByText("Déconnecter"));
    await screen.findByText("Mettons le coffre en place");
    expect(screen.getByText("Foyer Durand")).toBeTruthy();
  });
});

describe("events", () => {
  const activity = (n: number) => ({ kind: "uploaded", name: `f${n}.pdf`, path: `/Famille/f${n}.pdf`, at: 1765735500 + n });

  const shownNames = () => screen.getAllByRole("listitem").map((li) => li.querySelector(".name")!.textContent);
  const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

  it(`keeps the newest ${ACTIVITY_LIMIT} activities, newest first`, async () => {
    await startWith(session());
    act(() => {
      for (let n = 1; n <= ACTIVITY_LIMIT + 1; n++) shell.emit("sync:activity", [activity(n)]);
    });
    const names = shownNames();
    expect(names).toHaveLength(ACTIVITY_LIMIT);
    expect(names[0]).toBe(`f${ACTIVITY_LIMIT + 1}.pdf`);
    expect(names.at(-1)).toBe("f2.pdf");
  });

  it.each([
    ["one batch", [range(1, 5)], range(1, 5)],
    ["batches in turn", [range(1, 3), range(4, 4), range(5, 9)], range(1, 9)],
    ["batches beyond the limit", [range(1, 30), range(31, ACTIVITY_LIMIT + 12)], range(13, ACTIVITY_LIMIT + 12)],
    ["an empty batch", [range(1, 2), [], range(3, 3)], range(1, 3)],
  ])("%s list the same lines as one entry at a time", async (_, batches, kept) => {
    await startWith(session());
    act(() => {
      for (const batch of batches) shell.emit("sync:activity", batch.map(activity));
    });
    expect(shownNames()).toEqual(kept.reverse().map((n) => `f${n}.pdf`));
  });

  it.each([
    ["syncing", true],
    ["idle", false],
    ["error", false],
    ["disabled", false],
  ])("a %s status after a transfer keeps it: %s", async (phase, kept) => {
    await startWith(session());
    act(() => shell.emit("sync:progress", { name: "rapport.pdf", direction: "down", done: 42, total: 100 }));
    expect(progressLine()).toBe("Réception · rapport.pdf 42 %");
    act(() => shell.emit("sync:status", { phase, message: null, lastSync: null }));
    expect(progressLine()).toBe(kept ? "Réception · rapport.pdf 42 %" : null);
  });

  it("stores a transfer and activity that arrive before the session and any status", async () => {
    shell.on("get_sync_status", () => new Promise(() => {}));
    const answer = shell.hold("get_session");
    render(<App />);
    await waitFor(() => expect(shell.subscriptions()).toHaveLength(3));
    act(() => shell.emit("sync:progress", { name: "photo.jpg", direction: "up", done: 0, total: null }));
    act(() => shell.emit("sync:activity", [activity(1)]));
    expect(screen.getByText("Chargement…")).toBeTruthy();
    await act(async () => answer.resolve(session()));
    expect(screen.getByText("En attente")).toBeTruthy();
    expect(progressLine()).toBe("Envoi · photo.jpg");
    expect(screen.getByText("f1.pdf")).toBeTruthy();
  });

  it("ends each subscription on unmount once its listen has answered, skipping a refused one", async () => {
    shell.answer("get_session", session());
    let listens = 0;
    let release!: () => void;
    const late = new Promise<void>((r) => (release = r));
    shell.on("plugin:event|listen", async (args) => {
      listens += 1;
      if (args.event === "sync:activity") throw "Command plugin:event|listen not allowed by ACL";
      if (args.event === "sync:progress") await late;
      return listens;
    });
    shell.answer("plugin:event|unlisten", null);
    const view = render(<App />);
    await screen.findByText("Coffre synchronisé");
    view.unmount();
    await waitFor(() => expect(shell.argsOf("plugin:event|unlisten")).toHaveLength(1));
    expect(shell.argsOf("plugin:event|unlisten")[0]).toEqual({ event: "sync:status", eventId: 1 });
    release();
    await waitFor(() => expect(shell.argsOf("plugin:event|unlisten")).toHaveLength(2));
    expect(shell.argsOf("plugin:event|unlisten")[1]).toEqual({ event: "sync:progress", eventId: 3 });
  });
});

describe("failures of a user action", () => {
  it.each([
    [{ code: "other", message: "Une synchronisation est en cours. Réessayez dans un instant." }, "Une synchronisation est en cours. Réessayez dans un instant."],
    [{ code: "unauthorized", message: "Délai dépassé : aucune réponse du navigateur." }, "Délai dépassé : aucune réponse du navigateur."],
    ["Command connect_with_browser not allowed by ACL", "L'opération a échoué."],
    [{ code: "other", message: null }, "L'opération a échoué."],
    [{ code: "other" }, "L'opération a échoué."],
    [null, "L'opération a échoué."],
    [{ code: "other", message: "" }, null],
    [{ code: "other", message: "<b>gras</b>" }, "<b>gras</b>"],
  ])("%j shows %j", async (failure, shown) => {
    await startWith(session({ connected: false }));
    shell.fail("connect_with_browser", failure);
    fireEvent.click(screen.getByText("Connecter cet ordinateur"));
    await screen.findByText("Connecter cet ordinateur");
    await waitFor(() => expect(shell.names()).toContain("connect_with_browser"));
    const line = document.querySelector(".error");
    expect(line?.textContent ?? null).toBe(shown);
    expect(line?.children.length ?? 0).toBe(0);
    expect(heading()).toBe("Lodera");
  });
});

describe("pairing", () => {
  it("clears the last failure as the next try starts, and waits with its button disabled", async () => {
    await startWith(session({ connected: false }));
    shell.fail("connect_with_browser", { code: "other", message: "Délai dépassé : aucune réponse du navigateur." });
    fireEvent.click(screen.getByText("Connecter cet ordinateur"));
    await screen.findByText("Délai dépassé : aucune réponse du navigateur.");

    const answer = shell.hold("connect_with_browser");
    fireEvent.click(screen.getByText("Connecter cet ordinateur"));
    expect(document.querySelector(".error")).toBeNull();
    const waiting = screen.getByText<HTMLButtonElement>("Autorisez dans le navigateur…");
    expect(waiting.disabled).toBe(true);
    await act(async () => answer.resolve(session({ syncRoot: null })));
    expect(heading()).toBe("Mettons le coffre en place");
    expect(shell.argsOf("connect_with_browser")).toEqual([{}, {}]);
  });
});
