import { useEffect, useState } from "react";
import type { BusyKey, RunAction } from "../actions";
import { call } from "../commands";
import { present, type SessionInfo, type ZoneInfo } from "../records";
import { CardShell } from "./CardShell";
import { ErrorLine } from "./ErrorLine";
import { AdoptWarning, use_folder_picker } from "./FolderPicker";

export interface SetupViewProps {
  session: SessionInfo;
  busy: BusyKey | null;
  error: string | null;
  run: RunAction;
  onSession: (session: SessionInfo) => void;
}

export function householdKicker(org: string | null | undefined): string {
  return present(org) ? `Foyer ${org}` : "Votre foyer";
}

export function SetupView({ session, busy, error, run, onSession }: SetupViewProps) {
  const [zones, setZones] = useState<ZoneInfo[] | null>(null);
  const { pick, adoptable } = use_folder_picker(run, onSession);
  const zone = session.syncZone;
  const hasZone = present(zone);

  // Without a zone: list them, and take the only writable one by itself. This runs
  // outside `run_action`: no busy key, and a failure leaves the error line alone.
  useEffect(() => {
    if (hasZone) return;
    let live = true;
    (async () => {
      try {
        const answer = await call("list_zones");
        if (!live) return;
        setZones(answer);
        const writable = answer.filter((z) => z.writable === true);
        if (writable.length === 1) onSession(await call("set_sync_zone", { path: writable[0].path }));
      } catch {
        if (live) setZones([]);
      }
    })();
    return () => {
      live = false;
    };
  }, [hasZone, zone, onSession]);

  const working = busy === "folder" || busy === "zone";
  const writable = (zones ?? []).filter((z) => z.writable === true);
  const choosing = !hasZone && writable.length > 1;

  const chooseZone = (path: string) =>
    void run("zone", async () => {
      onSession(await call("set_sync_zone", { path }));
    });

  return (
    <CardShell>
      <p className="kicker">{householdKicker(session.org)}</p>
      <h1>Mettons le coffre en place</h1>
      {choosing ? (
        <>
          <p className="lede">Quelle partie du coffre voulez-vous garder sur cet ordinateur ?</p>
          <div className="choices">
            {writable.map((z) => (
              <button
                key={z.path}
                type="button"
                className="choice"
                disabled={working}
                onClick={() => chooseZone(z.path)}
              >
                {z.name}
              </button>
            ))}
          </div>
        </>
      ) : (
        <>
          <p className="lede">
            {"Choisissez le dossier de cet ordinateur qui sera le miroir du coffre. " +
              "Ce qui entre dans ce dossier monte dans le coffre ; ce qui arrive dans le coffre descend ici."}
          </p>
          <button type="button" className="cta" disabled={working || !hasZone} onClick={() => void pick(false)}>
            {working ? "Un instant…" : "Choisir le dossier…"}
          </button>
        </>
      )}
      {adoptable && <AdoptWarning adoptable={adoptable} busy={working} onAdopt={() => void pick(true, adoptable.path)} />}
      <ErrorLine error={error} />
      <p className="foot">
        {"Rien n'est envoyé tant que vous n'avez pas choisi. Vos fichiers restent sur cette machine."}
      </p>
    </CardShell>
  );
}
