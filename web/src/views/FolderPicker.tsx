import { useCallback, useState } from "react";
import type { RunAction } from "../actions";
import { failureMessage } from "../bridge";
import { call, HOME_DIRECTORY } from "../commands";
import { present, type SessionInfo } from "../records";

// A folder that `set_sync_root` refused because another account mirrors into it.
export interface Adoptable {
  path: string;
  why: string;
}

export type PickFolder = (adopt: boolean, path?: string) => Promise<void>;

const DIALOG_TITLE = "Choisissez le dossier du coffre";
const OTHER_OWNER = "Ce dossier appartient à un autre compte.";

function codeOf(failure: unknown): unknown {
  return failure !== null && typeof failure === "object" ? (failure as { code?: unknown }).code : undefined;
}

// The folder choice shared by the setup view and the dashboard: the dialog (or a given
// path), then `set_sync_root`; a refusal for another account becomes `adoptable`.
export function use_folder_picker(run: RunAction, onSession: (session: SessionInfo) => void) {
  const [adoptable, setAdoptable] = useState<Adoptable | null>(null);

  const pick_folder: PickFolder = useCallback(
    (adopt, path) =>
      run("folder", async () => {
        let folder: unknown = path;
        if (folder === undefined) {
          // The dialog starts in the home folder, so that is asked first.
          const home = await call("plugin:path|resolve_directory", { directory: HOME_DIRECTORY });
          folder = await call("plugin:dialog|open", {
            options: { directory: true, multiple: false, title: DIALOG_TITLE, defaultPath: home },
          });
        }
        if (typeof folder !== "string") return; // cancelled
        try {
          onSession(await call("set_sync_root", { path: folder, adopt }));
          setAdoptable(null);
        } catch (failure) {
          if (codeOf(failure) !== "wrong_owner") throw failure;
          // An empty text would leave the box without its explanation.
          const message = failureMessage(failure, OTHER_OWNER);
          setAdoptable({ path: folder, why: present(message) ? message : OTHER_OWNER });
        }
      }),
    [run, onSession],
  );

  return { pick: pick_folder, adoptable };
}

export interface AdoptWarningProps {
  adoptable: Adoptable;
  busy: boolean;
  onAdopt: () => void;
}

export function AdoptWarning({ adoptable, busy, onAdopt }: AdoptWarningProps) {
  return (
    <div className="warn">
      <p>{adoptable.why}</p>
      <button type="button" className="ghost" disabled={busy} onClick={onAdopt}>
        Utiliser ce dossier quand même
      </button>
    </div>
  );
}
