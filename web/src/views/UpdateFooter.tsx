import { use_updater } from "../update/use_updater";

const notes: Record<string, string> = {
  checking: " · recherche d'une mise à jour…",
  current: " · à jour",
  error: " · mise à jour injoignable",
};

// The dashboard's last block: the running version, a release on offer, or an install
// under way.
export function UpdateFooter() {
  const { version, state, checkNow, install } = use_updater();

  if (state.kind === "available") {
    return (
      <div className="update">
        <p>
          <b>{`Lodera ${state.update.version}`}</b>
          {` est disponible — vous avez la ${version}.`}
        </p>
        <button type="button" className="ghost" onClick={() => void install(state.update)}>
          Mettre à jour et redémarrer
        </button>
      </div>
    );
  }

  if (state.kind === "installing") {
    const percent = state.progress;
    return (
      <div className="update">
        <p>
          Installation…
          {percent !== null && <b>{` ${percent} %`}</b>}
        </p>
        <div className="bar">
          <span style={{ width: `${percent ?? 0}%` }} />
        </div>
      </div>
    );
  }

  return (
    <div className="update">
      <p className="foot">{`Lodera ${version}${notes[state.kind] ?? ""}`}</p>
      <button type="button" className="ghost quiet" disabled={state.kind === "checking"} onClick={() => void checkNow()}>
        Vérifier
      </button>
    </div>
  );
}
