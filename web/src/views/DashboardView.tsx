import type { BusyKey, RunAction } from "../actions";
import { call } from "../commands";
import { percentOf } from "../percent";
import { present, type Activity, type SessionInfo, type SyncPhase, type SyncProgress, type SyncStatus } from "../records";
import { ActivityFeed } from "./ActivityFeed";
import { HouseLogo } from "./CardShell";
import { ErrorLine } from "./ErrorLine";
import { AdoptWarning, use_folder_picker } from "./FolderPicker";
import { householdKicker } from "./SetupView";
import { UpdateFooter } from "./UpdateFooter";

export interface DashboardViewProps {
  session: SessionInfo;
  status: SyncStatus | null;
  progress: SyncProgress | null;
  activity: Activity[];
  busy: BusyKey | null;
  error: string | null;
  run: RunAction;
  onSession: (session: SessionInfo) => void;
}

export const status_badges: Record<SyncPhase, { className: string; label: string }> = {
  disabled: { className: "idle", label: "En attente" },
  idle: { className: "ok", label: "À jour" },
  syncing: { className: "run", label: "Synchronisation…" },
  error: { className: "bad", label: "Synchronisation interrompue" },
  waiting: { className: "wait", label: "Fichiers en attente" },
};

// The phase of a status; none yet (or one this page does not know) reads as disabled.
function phaseOf(status: SyncStatus | null): SyncPhase {
  const phase = status?.phase;
  return phase !== undefined && Object.hasOwn(status_badges, phase) ? phase : "disabled";
}

// done / total as a whole percentage, halves up, at most 100; none when total is not a
// number other than 0.
export function transferPercent(progress: Pick<SyncProgress, "done" | "total">): number | null {
  const { done, total } = progress;
  if (typeof total !== "number" || total === 0 || typeof done !== "number") return null;
  return Math.min(100, percentOf(done, total));
}

export function formatLastSync(lastSync: number | null | undefined): string {
  return typeof lastSync === "number" ? new Date(lastSync * 1000).toLocaleString("fr-FR") : "jamais";
}

function InfoRow({ label, value }: { label: string; value: string }) {
  return (
    <div className="row">
      <span>{label}</span>
      <b title={value}>{value}</b>
    </div>
  );
}

function Progress({ progress }: { progress: SyncProgress }) {
  const percent = transferPercent(progress);
  return (
    <div className="progress">
      <p>
        {progress.direction === "down" ? "Réception" : "Envoi"}
        {" · "}
        {progress.name}
        {percent !== null && <b>{` ${percent} %`}</b>}
      </p>
      <div className="bar">
        <span style={{ width: `${percent ?? 0}%` }} />
      </div>
    </div>
  );
}

export function DashboardView({ session, status, progress, activity, busy, error, run, onSession }: DashboardViewProps) {
  const { pick, adoptable } = use_folder_picker(run, onSession);
  const phase = phaseOf(status);
  const badge = status_badges[phase];
  const acting = busy !== null;
  const summary = status?.message;

  return (
    <main className="shell wide">
      <section className="panel">
        <header className="head">
          <div className="mark small" aria-hidden="true">
            <HouseLogo />
          </div>
          <div className="who">
            <p className="kicker">{householdKicker(session.org)}</p>
            <h1>Coffre synchronisé</h1>
          </div>
          <span className={`badge ${badge.className}`}>
            <i aria-hidden="true" />
            {badge.label}
          </span>
        </header>

        <div className="rows">
          <InfoRow label="Dossier sur cet ordinateur" value={session.syncRoot ?? ""} />
          <InfoRow label="Partie du coffre miroitée" value={session.syncZone ?? ""} />
          <InfoRow label="Dernière synchronisation" value={formatLastSync(status?.lastSync)} />
          {present(summary) && <InfoRow label="Dernière passe" value={summary} />}
        </div>

        {progress !== null && <Progress progress={progress} />}

        <div className="actions">
          <button
            type="button"
            className="cta"
            disabled={phase === "syncing" || acting}
            onClick={() => void run("sync", async () => void (await call("sync_now")))}
          >
            {phase === "syncing" ? "Synchronisation…" : "Synchroniser maintenant"}
          </button>
          <button
            type="button"
            className="ghost"
            onClick={() => void run("reveal", async () => void (await call("reveal_sync_root")))}
          >
            Ouvrir le dossier
          </button>
          <button type="button" className="ghost" disabled={acting} onClick={() => void pick(false)}>
            Changer de dossier…
          </button>
          <button
            type="button"
            className="ghost quiet"
            disabled={acting}
            onClick={() => void run("disconnect", async () => onSession(await call("disconnect")))}
          >
            Déconnecter
          </button>
        </div>

        {adoptable && <AdoptWarning adoptable={adoptable} busy={acting} onAdopt={() => void pick(true, adoptable.path)} />}
        <ErrorLine error={error} />
        <ActivityFeed activity={activity} />
        <UpdateFooter />
      </section>
    </main>
  );
}
