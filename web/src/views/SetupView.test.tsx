import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { BusyKey, RunAction } from "../actions";
import { App } from "../App";
import type { SessionInfo } from "../records";
import { installShell, session, type FakeShell } from "../test/fakeShell";
import { SetupView } from "./SetupView";

let shell: FakeShell;

beforeEach(() => {
  shell = installShell();
  shell.answer("get_sync_status", { phase: "disabled", message: null, lastSync: null });
});

const zone = (path: string, name: string, writable: boolean) => ({
  path,
  name,
  writable,
  serverWritable: writable,
  forced: false,
  allow: null,
});

function folderButton() {
  return document.querySelector<HTMLButtonElement>("button.cta");
}

function zoneButtons() {
  return [...document.querySelectorAll<HTMLButtonElement>("button.choice")];
}

async function startApp(answer: unknown) {
  shell.answer("get_session", answer);
  render(<App />);
  await waitFor(() => expect(shell.subscriptions()).toHaveLength(3));
}

describe("zones", () => {
  it("takes the only writable zone by itself, then enables the folder button", async () => {
    shell.answer("list_zones", [zone("/Archives", "Archives", false), zone("/Famille", "Famille", true)]);
    const chosen = shell.hold<unknown>("set_sync_zone");
    await startApp(session({ syncZone: null, syncRoot: null }));
    await waitFor(() => expect(shell.argsOf("set_sync_zone")).toEqual([{ path: "/Famille" }]));
    expect(zoneButtons()).toEqual([]);
    expect(folderButton()!.disabled).toBe(true);
    await act(async () => chosen.resolve(session({ syncZone: "/Famille", syncRoot: null })));
    expect(folderButton()!.disabled).toBe(false);
    expect(folderButton()!.textContent).toBe("Choisir le dossier…");
    expect(shell.argsOf("list_zones")).toHaveLength(1);
  });

  it("offers one button per writable zone, in the listed order, and sends the one clicked", async () => {
    shell.answer("list_zones", [
      zone("/Pro", "Travail", true),
      zone("/Archives", "Archives", false),
      zone("/Famille", "Famille <b>", true),
    ]);
    await startApp(session({ syncZone: null, syncRoot: null }));
    await waitFor(() => expect(zoneButtons()).toHaveLength(2));
    expect(zoneButtons().map((b) => b.textContent)).toEqual(["Travail", "Famille <b>"]);
    expect(screen.getByText("Quelle partie du coffre voulez-vous garder sur cet ordinateur ?")).toBeTruthy();
    expect(folderButton()).toBeNull();

    const answer = shell.hold<unknown>("set_sync_zone");
    fireEvent.click(zoneButtons()[1]);
    expect(zoneButtons().every((b) => b.disabled)).toBe(true);
    await act(async () => answer.resolve(session({ syncZone: "/Famille", syncRoot: null })));
    expect(shell.argsOf("set_sync_zone")).toEqual([{ path: "/Famille" }]);
    expect(folderButton()!.disabled).toBe(false);
  });

  it("shows a failed zone button's message and enables the buttons again", async () => {
    shell.answer("list_zones", [zone("/Pro", "Travail", true), zone("/Famille", "Famille", true)]);
    shell.fail("set_sync_zone", { code: "state", message: "base d'état illisible" });
    await startApp(session({ syncZone: null, syncRoot: null }));
    await waitFor(() => expect(zoneButtons()).toHaveLength(2));
    fireEvent.click(zoneButtons()[0]);
    await screen.findByText("base d'état illisible");
    expect(zoneButtons().every((b) => !b.disabled)).toBe(true);
  });

  it.each([
    ["no writable zone", (s: FakeShell) => s.answer("list_zones", [zone("/Archives", "Archives", false)])],
    ["no zone at all", (s: FakeShell) => s.answer("list_zones", [])],
    ["a failing listing", (s: FakeShell) => s.fail("list_zones", { code: "network", message: "réseau" })],
    ["a listing that is no list", (s: FakeShell) => s.answer("list_zones", null)],
    [
      "a failing automatic choice",
      (s: FakeShell) =>
        s.answer("list_zones", [zone("/Famille", "Famille", true)]).fail("set_sync_zone", { code: "state", message: "x" }),
    ],
  ])("%s leaves the folder button disabled, with no error line", async (_, script) => {
    script(shell);
    await startApp(session({ syncZone: null, syncRoot: null }));
    await waitFor(() => expect(shell.names()).toContain("list_zones"));
    await act(async () => {});
    expect(folderButton()!.disabled).toBe(true);
    expect(folderButton()!.textContent).toBe("Choisir le dossier…");
    expect(document.querySelector(".error")).toBeNull();
    expect(zoneButtons()).toEqual([]);
  });

  it("does not list zones when the session has one", async () => {
    await startApp(session({ syncRoot: null }));
    await screen.findByText("Mettons le coffre en place");
    expect(folderButton()!.disabled).toBe(false);
    expect(shell.names()).not.toContain("list_zones");
  });

  it.each([
    [null, "Votre foyer"],
    ["", "Votre foyer"],
    ["Martin", "Foyer Martin"],
  ])("the kicker for org %j reads %j", async (org, kicker) => {
    await startApp(session({ org, syncRoot: null }));
    await screen.findByText(kicker);
  });
});

describe("folder choice", () => {
  const refused = {
    code: "wrong_owner",
    message: "Ce dossier tient déjà le miroir d'un autre compte (paul · /Pro). Ses fichiers seraient envoyés dans le drive de ce compte-ci. Choisissez un autre dossier, ou confirmez.",
  };

  function scriptDialog(answer: unknown) {
    shell.answer("plugin:path|resolve_directory", "/home/marie");
    shell.answer("plugin:dialog|open", answer);
  }

  async function clickChoose() {
    await waitFor(() => expect(folderButton()!.disabled).toBe(false));
    fireEvent.click(folderButton()!);
    await waitFor(() => expect(folderButton()!.textContent).toBe("Choisir le dossier…"));
  }

  it("asks the home folder, then opens the dialog there, then sends the folder", async () => {
    const home = shell.hold<string>("plugin:path|resolve_directory");
    shell.answer("plugin:dialog|open", "/home/marie/Coffre");
    shell.answer("set_sync_root", session());
    await startApp(session({ syncRoot: null }));
    await waitFor(() => expect(folderButton()!.disabled).toBe(false));
    fireEvent.click(folderButton()!);
    expect(folderButton()!.textContent).toBe("Un instant…");
    expect(folderButton()!.disabled).toBe(true);
    await waitFor(() => expect(shell.names()).toContain("plugin:path|resolve_directory"));
    expect(shell.argsOf("plugin:path|resolve_directory")).toEqual([{ directory: 21 }]);
    expect(shell.names()).not.toContain("plugin:dialog|open");
    await act(async () => home.resolve("/home/marie"));
    expect(shell.argsOf("plugin:dialog|open")).toEqual([
      { options: { directory: true, multiple: false, title: "Choisissez le dossier du coffre", defaultPath: "/home/marie" } },
    ]);
    expect(shell.argsOf("set_sync_root")).toEqual([{ path: "/home/marie/Coffre", adopt: false }]);
    await screen.findByText("Coffre synchronisé");
  });

  it("changes nothing when the dialog is cancelled", async () => {
    scriptDialog(null);
    await startApp(session({ syncRoot: null }));
    await clickChoose();
    expect(shell.names()).not.toContain("set_sync_root");
    expect(document.querySelector(".error")).toBeNull();
    expect(folderButton()!.disabled).toBe(false);
  });

  it("warns about a folder of another account, keeps it through a cancel, then adopts it without a dialog", async () => {
    scriptDialog("/mnt/cle/Coffre");
    shell.fail("set_sync_root", refused);
    await startApp(session({ syncRoot: null }));
    await clickChoose();
    expect(document.querySelector(".warn p")!.textContent).toBe(refused.message);
    expect(document.querySelector(".error")).toBeNull();

    shell.answer("plugin:dialog|open", null);
    await clickChoose();
    expect(document.querySelector(".warn p")!.textContent).toBe(refused.message);

    const dialogs = shell.argsOf("plugin:dialog|open").length;
    shell.on("set_sync_root", (args) => (args.adopt ? session({ syncRoot: args.path as string }) : Promise.reject(refused)));
    fireEvent.click(screen.getByText("Utiliser ce dossier quand même"));
    await screen.findByText("Coffre synchronisé");
    expect(shell.argsOf("plugin:dialog|open")).toHaveLength(dialogs);
    expect(shell.argsOf("set_sync_root").at(-1)).toEqual({ path: "/mnt/cle/Coffre", adopt: true });
    expect(screen.getByTitle("/mnt/cle/Coffre")).toBeTruthy();
  });

  it.each([
    [{ code: "wrong_owner", message: null }],
    [{ code: "wrong_owner", message: "" }],
    [{ code: "wrong_owner" }],
  ])("a refusal %j without a text explains it in its own words", async (failure) => {
    scriptDialog("/mnt/cle/Coffre");
    shell.fail("set_sync_root", failure);
    await startApp(session({ syncRoot: null }));
    await clickChoose();
    expect(document.querySelector(".warn p")!.textContent).toBe("Ce dossier appartient à un autre compte.");
  });

  it("keeps the warning and shows the error line when adopting fails otherwise", async () => {
    scriptDialog("/mnt/cle/Coffre");
    shell.fail("set_sync_root", refused);
    await startApp(session({ syncRoot: null }));
    await clickChoose();
    shell.fail("set_sync_root", { code: "other", message: "suppression de /mnt/cle/Coffre/.lodera-owner : refusé" });
    fireEvent.click(screen.getByText("Utiliser ce dossier quand même"));
    await screen.findByText("suppression de /mnt/cle/Coffre/.lodera-owner : refusé");
    expect(document.querySelector(".warn p")!.textContent).toBe(refused.message);
  });

  it.each([
    ["the home folder", "plugin:path|resolve_directory"],
    ["the dialog", "plugin:dialog|open"],
  ])("shows a failure of %s on the error line", async (_, failing) => {
    scriptDialog("/x");
    shell.fail(failing, `Command ${failing} not allowed by ACL`);
    await startApp(session({ syncRoot: null }));
    await clickChoose();
    expect(document.querySelector(".error")!.textContent).toBe("L'opération a échoué.");
    expect(shell.names()).not.toContain("set_sync_root");
  });
});

// The view alone, to set the busy key by hand.
function Harness({ busy }: { busy: BusyKey | null }) {
  const [s, setS] = useState<SessionInfo>(session({ syncRoot: null }));
  const run: RunAction = async (_key, task) => task().catch(() => {});
  return <SetupView session={s} busy={busy} error={null} run={run} onSession={setS} />;
}

describe("busy keys", () => {
  it.each([
    ["folder", true],
    ["zone", true],
    ["sync", false],
    ["pairing", false],
    [null, false],
  ] as const)("with %s under way the folder button is disabled: %s", async (busy, working) => {
    render(<Harness busy={busy} />);
    expect(folderButton()!.disabled).toBe(working);
    expect(folderButton()!.textContent).toBe(working ? "Un instant…" : "Choisir le dossier…");
  });

  it("disables the adopt button while a folder is being chosen", async () => {
    shell.answer("plugin:path|resolve_directory", "/home/marie");
    shell.answer("plugin:dialog|open", "/mnt/cle");
    shell.fail("set_sync_root", { code: "wrong_owner", message: "autre compte" });
    const view = render(<Harness busy={null} />);
    fireEvent.click(folderButton()!);
    await screen.findByText("autre compte");
    expect(screen.getByText<HTMLButtonElement>("Utiliser ce dossier quand même").disabled).toBe(false);
    view.rerender(<Harness busy="folder" />);
    expect(screen.getByText<HTMLButtonElement>("Utiliser ce dossier quand même").disabled).toBe(true);
  });
});
