import { useCallback, useEffect, useState } from "react";
import { failureMessage, listen, type UnlistenFn } from "./bridge";
import { DEFAULT_FAILURE, type BusyKey, type RunAction } from "./actions";
import { call, type SyncEvents } from "./commands";
import { present, type Activity, type SessionInfo, type SyncProgress, type SyncStatus } from "./records";
import { LoadingCard } from "./views/CardShell";
import { PairingView } from "./views/PairingView";
import { SetupView } from "./views/SetupView";
import { DashboardView } from "./views/DashboardView";

export const ACTIVITY_LIMIT = 40;

export function App() {
  const [session, setSession] = useState<SessionInfo | null>(null);
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [activity, setActivity] = useState<Activity[]>([]);
  const [progress, setProgress] = useState<SyncProgress | null>(null);
  const [busy, setBusy] = useState<BusyKey | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    call("get_session").then(
      (answer) => live && setSession(answer),
      () => {},
    );
    call("get_sync_status").then(
      (answer) => live && setStatus(answer),
      () => {},
    );
    const follow = <E extends keyof SyncEvents>(event: E, apply: (payload: SyncEvents[E]) => void) => {
      const subscription = listen<SyncEvents[E]>(event, (message) => {
        if (live) apply(message.payload);
      });
      // A refused subscription only means that event is not followed.
      subscription.catch(() => {});
      return subscription;
    };
    const subscriptions: Promise<UnlistenFn>[] = [
      follow("sync:status", (payload) => {
        setStatus(payload);
        if (payload?.phase !== "syncing") setProgress(null);
      }),
      // A batch of settled changes, oldest first: the newest goes on top.
      follow("sync:activity", (batch) =>
        setActivity((list) => [...[...batch].reverse(), ...list].slice(0, ACTIVITY_LIMIT)),
      ),
      follow("sync:progress", (payload) => setProgress(payload)),
    ];
    return () => {
      live = false;
      // Each subscription ends once its listen has answered; a failed one is skipped.
      for (const subscription of subscriptions) {
        subscription.then(
          (unlisten) => unlisten().catch(() => {}),
          () => {},
        );
      }
    };
  }, []);

  const run_action: RunAction = useCallback(async (key, task) => {
    setBusy(key);
    setError(null);
    try {
      await task();
    } catch (failure) {
      setError(failureMessage(failure, DEFAULT_FAILURE));
    }
    setBusy(null);
  }, []);

  const pair = useCallback(
    () =>
      void run_action("pairing", async () => {
        setSession(await call("connect_with_browser"));
      }),
    [run_action],
  );

  // The first view (not the loading card) on its way to the screen: a mark in the page's
  // performance timeline, where the start-up benchmark reads how long a start took.
  const shown = session !== null;
  useEffect(() => {
    if (!shown || typeof requestAnimationFrame !== "function") return;
    const frame = requestAnimationFrame(() => performance.mark("lodera:first-view"));
    return () => cancelAnimationFrame(frame);
  }, [shown]);

  if (session === null) return <LoadingCard />;
  if (!session.connected) return <PairingView busy={busy === "pairing"} error={error} onPair={pair} />;
  if (present(session.syncZone) && present(session.syncRoot)) {
    return (
      <DashboardView
        session={session}
        status={status}
        progress={progress}
        activity={activity}
        busy={busy}
        error={error}
        run={run_action}
        onSession={setSession}
      />
    );
  }
  return <SetupView session={session} busy={busy} error={error} run={run_action} onSession={setSession} />;
}
