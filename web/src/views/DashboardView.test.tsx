import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { BusyKey } from "../actions";
import { App } from "../App";
import type { Activity, SyncPhase, SyncProgress, SyncStatus } from "../records";
import { deferred, installShell, session, type FakeShell } from "../test/fakeShell";
import { activity_labels, formatActivityTime } from "./ActivityFeed";
import { DashboardView, formatLastSync, transferPercent } from "./DashboardView";

let shell: FakeShell;

beforeEach(() => {
  shell = installShell();
});

const noop = async () => {};

function renderDashboard(props: {
  status?: SyncStatus | null;
  progress?: SyncProgress | null;
  activity?: Activity[];
  busy?: BusyKey | null;
  org?: string | null;
}) {
  return render(
    <DashboardView
      session={session({ org: props.org === undefined ? "Martin" : props.org, syncRoot: "/home/marie/Coffre" })}
      status={props.status ?? null}
      progress={props.progress ?? null}
      activity={props.activity ?? []}
      busy={props.busy ?? null}
      error={null}
      run={noop}
      onSession={() => {}}
    />,
  );
}

function rows(): Record<string, string> {
  return Object.fromEntries(
    [...document.querySelectorAll(".row")].map((r) => [r.querySelector("span")!.textContent, r.querySelector("b")!.textContent]),
  );
}

function button(text: string) {
  return screen.getByText<HTMLButtonElement>(text, { selector: "button" });
}

describe("transfer percentage", () => {
  it.each([
    [42, 100, 42],
    [1, 3, 33],
    [1, 8, 13], // 12.5 rounds half up
    [23, 40, 58], // 57.5, exact for whole bytes
    [29, 200, 15], // 14.5
    [5, 1000, 1], // 0.5
    [4, 1000, 0],
    [0, 10, 0],
    [150, 100, 100],
    [7, null, null],
    [7, 0, null],
  ])("done %j of total %j gives %j", (done, total, percent) => {
    expect(transferPercent({ done, total })).toBe(percent);
  });

  it.each([
    [{ name: "rapport.pdf", direction: "down", done: 42, total: 100 }, "Réception · rapport.pdf 42 %", "42%"],
    [{ name: "photo.jpg", direction: "up", done: 10, total: 0 }, "Envoi · photo.jpg", "0%"],
    [{ name: "scan.tif", direction: "up", done: 9, total: null }, "Envoi · scan.tif", "0%"],
    [{ name: "gros.zip", direction: "down", done: 12, total: 10 }, "Réception · gros.zip 100 %", "100%"],
  ] as const)("%j reads %j over a bar %s wide", (progress, line, width) => {
    renderDashboard({ progress });
    expect(document.querySelector(".progress p")!.textContent).toBe(line);
    expect(document.querySelector<HTMLElement>(".bar span")!.style.width).toBe(width);
  });
});

describe("status", () => {
  it.each([
    [null, "idle", "En attente", "Synchroniser maintenant", false],
    ["disabled", "idle", "En attente", "Synchroniser maintenant", false],
    ["idle", "ok", "À jour", "Synchroniser maintenant", false],
    ["syncing", "run", "Synchronisation…", "Synchronisation…", true],
    ["error", "bad", "Synchronisation interrompue", "Synchroniser maintenant", false],
    ["waiting", "wait", "Fichiers en attente", "Synchroniser maintenant", false],
    ["unknown", "idle", "En attente", "Synchroniser maintenant", false],
  ])("phase %j: badge %s %j, first button %j disabled %s", (phase, cls, label, cta, disabled) => {
    renderDashboard({ status: phase === null ? null : { phase: phase as SyncPhase, message: null, lastSync: null } });
    const badge = document.querySelector(".badge")!;
    expect(badge.className).toBe(`badge ${cls}`);
    expect(badge.textContent).toBe(label);
    expect(badge.firstElementChild!.tagName).toBe("I");
    expect(badge.firstElementChild!.getAttribute("aria-hidden")).toBe("true");
    expect(document.querySelector("button.cta")!.textContent).toBe(cta);
    expect(document.querySelector<HTMLButtonElement>("button.cta")!.disabled).toBe(disabled);
  });

  it.each([
    [null, { "Dossier sur cet ordinateur": "/home/marie/Coffre", "Partie du coffre miroitée": "/Famille", "Dernière synchronisation": "jamais" }],
    [
      { phase: "idle", message: "À jour", lastSync: 1765735524 },
      { "Dossier sur cet ordinateur": "/home/marie/Coffre", "Partie du coffre miroitée": "/Famille", "Dernière synchronisation": "14/12/2025 19:05:24", "Dernière passe": "À jour" },
    ],
    [
      { phase: "error", message: "Le coffre ne répond pas.", lastSync: 1765735524 },
      { "Dossier sur cet ordinateur": "/home/marie/Coffre", "Partie du coffre miroitée": "/Famille", "Dernière synchronisation": "14/12/2025 19:05:24", "Dernière passe": "Le coffre ne répond pas." },
    ],
    [
      { phase: "waiting", message: "1 fichier envoyé · 2 fichiers en attente", lastSync: 1765735524 },
      { "Dossier sur cet ordinateur": "/home/marie/Coffre", "Partie du coffre miroitée": "/Famille", "Dernière synchronisation": "14/12/2025 19:05:24", "Dernière passe": "1 fichier envoyé · 2 fichiers en attente" },
    ],
    [
      { phase: "syncing", message: "", lastSync: null },
      { "Dossier sur cet ordinateur": "/home/marie/Coffre", "Partie du coffre miroitée": "/Famille", "Dernière synchronisation": "jamais" },
    ],
  ] as const)("status %j shows the rows %j", (status, expected) => {
    renderDashboard({ status });
    expect(rows()).toEqual(expected);
    for (const b of document.querySelectorAll(".row b")) expect(b.getAttribute("title")).toBe(b.textContent);
  });

  it.each([
    [null, "Votre foyer"],
    ["", "Votre foyer"],
    ["Martin", "Foyer Martin"],
  ])("org %j gives the kicker %j", (org, kicker) => {
    renderDashboard({ org });
    expect(document.querySelector(".who .kicker")!.textContent).toBe(kicker);
  });
});

describe("actions", () => {
  it.each([
    [null, [false, false, false, false]],
    ["sync", [true, false, true, true]],
    ["folder", [true, false, true, true]],
    ["reveal", [true, false, true, true]],
  ] as const)("with %s under way the buttons' disabled states are %j", (busy, states) => {
    renderDashboard({ busy, status: { phase: "idle", message: null, lastSync: null } });
    const buttons = [...document.querySelectorAll<HTMLButtonElement>(".actions button")];
    expect(buttons.map((b) => [b.className, b.textContent])).toEqual([
      ["cta", "Synchroniser maintenant"],
      ["ghost", "Ouvrir le dossier"],
      ["ghost", "Changer de dossier…"],
      ["ghost quiet", "Déconnecter"],
    ]);
    expect(buttons.map((b) => b.disabled)).toEqual(states);
  });

  async function startDashboard() {
    shell.answer("get_session", session());
    shell.answer("get_sync_status", { phase: "idle", message: "À jour", lastSync: 1765735524 });
    render(<App />);
    await screen.findByText("Coffre synchronisé");
    await waitFor(() => expect(shell.subscriptions()).toHaveLength(3));
  }

  it("keeps the other buttons disabled for as long as sync_now runs", async () => {
    await startDashboard();
    const run = shell.hold("sync_now");
    fireEvent.click(button("Synchroniser maintenant"));
    expect(button("Changer de dossier…").disabled).toBe(true);
    act(() => shell.emit("sync:status", { phase: "syncing", message: null, lastSync: 1765735524 }));
    act(() => shell.emit("sync:status", { phase: "idle", message: "À jour", lastSync: 1765735600 }));
    expect(button("Synchroniser maintenant").disabled).toBe(true);
    await act(async () => run.resolve(null));
    expect(button("Synchroniser maintenant").disabled).toBe(false);
    expect(button("Déconnecter").disabled).toBe(false);
  });

  it("lets the folder be opened during another action, and its end clears the key", async () => {
    await startDashboard();
    shell.hold("sync_now");
    const reveal = deferred();
    shell.on("reveal_sync_root", () => reveal.promise);
    fireEvent.click(button("Synchroniser maintenant"));
    fireEvent.click(button("Ouvrir le dossier"));
    expect(shell.names()).toContain("reveal_sync_root");
    await act(async () => reveal.reject({ code: "other", message: "Aucun dossier local choisi." }));
    expect(screen.getByText("Aucun dossier local choisi.").className).toBe("error");
    expect(button("Changer de dossier…").disabled).toBe(false);
    expect(button("Déconnecter").disabled).toBe(false);
  });

  it("changes the folder through the dialog and shows the refused folder's warning", async () => {
    await startDashboard();
    shell.answer("plugin:path|resolve_directory", "/home/marie");
    shell.answer("plugin:dialog|open", "/mnt/cle");
    shell.fail("set_sync_root", { code: "wrong_owner", message: "Ce dossier tient déjà le miroir d'un autre compte." });
    fireEvent.click(button("Changer de dossier…"));
    await screen.findByText("Ce dossier tient déjà le miroir d'un autre compte.");
    shell.answer("set_sync_root", session({ syncRoot: "/mnt/cle" }));
    fireEvent.click(button("Utiliser ce dossier quand même"));
    await waitFor(() => expect(rows()["Dossier sur cet ordinateur"]).toBe("/mnt/cle"));
    expect(document.querySelector(".warn")).toBeNull();
    expect(shell.argsOf("set_sync_root").at(-1)).toEqual({ path: "/mnt/cle", adopt: true });
  });
});

describe("activity feed", () => {
  const at = 1765735524;

  it("says nothing moved while the list is empty", () => {
    renderDashboard({});
    expect(document.querySelector(".feed .foot")!.textContent).toBe(
      "Rien n'a bougé depuis l'ouverture de la fenêtre. Le coffre est relu chaque minute, et à chaque fois que vous touchez au dossier.",
    );
  });

  it("tags each kind with its label and shows names as text and times as hours and minutes", () => {
    const kinds = Object.keys(activity_labels) as Activity["kind"][];
    const activity = kinds.map((kind, i) => ({ kind, name: `<i>${kind}</i>`, path: `/Famille/${kind}`, at: at + i * 60 }));
    renderDashboard({ activity });
    const items = [...document.querySelectorAll(".feed li")];
    expect(items.map((li) => [li.querySelector(".tag")!.className, li.querySelector(".tag")!.textContent])).toEqual(
      kinds.map((kind) => [`tag ${kind}`, activity_labels[kind]]),
    );
    expect(items[0].querySelector(".name")!.textContent).toBe("<i>downloaded</i>");
    expect(items[0].querySelector(".name")!.children).toHaveLength(0);
    expect(items.map((li) => li.querySelector("time")!.textContent)).toEqual(kinds.map((_, i) => formatActivityTime(at + i * 60)));
    expect(formatActivityTime(at)).toBe("19:05");
    expect(formatLastSync(at)).toBe("14/12/2025 19:05:24");
  });

  it("keeps every item of one path changed twice in the same second, through later arrivals", () => {
    const first = { kind: "uploaded" as const, name: "a.pdf", path: "/F/a.pdf", at };
    const second = { kind: "conflict" as const, name: "a.pdf", path: "/F/a.pdf", at };
    const view = renderDashboard({ activity: [second, first] });
    const newer = { kind: "downloaded" as const, name: "b.pdf", path: "/F/b.pdf", at: at + 1 };
    view.rerender(
      <DashboardView
        session={session()}
        status={null}
        progress={null}
        activity={[newer, second, first]}
        busy={null}
        error={null}
        run={noop}
        onSession={() => {}}
      />,
    );
    expect([...document.querySelectorAll(".feed .tag")].map((t) => t.textContent)).toEqual([
      "reçu",
      "conflit — votre version est à côté",
      "envoyé",
    ]);
  });
});
