import { useEffect, useState } from "react";
import { invoke, listen, type UnlistenFn } from "./bridge";
import { LoadingCard } from "./layout";
import type { SessionInfo, SyncStatus } from "./session";

export function App() {
  const [session, setSession] = useState<SessionInfo | null>(null);
  const [, setStatus] = useState<SyncStatus | null>(null);

  useEffect(() => {
    let live = true;
    invoke<SessionInfo>("get_session").then(
      (answer) => live && setSession(answer),
      () => {},
    );
    invoke<SyncStatus>("get_sync_status").then(
      (answer) => live && setStatus(answer),
      () => {},
    );
    const subscription: Promise<UnlistenFn> = listen<SyncStatus>("sync:status", (message) => {
      if (live) setStatus(message.payload);
    });
    // A refused subscription leaves the page on the answers of its commands.
    subscription.catch(() => {});
    return () => {
      live = false;
      // End the subscription once it has answered; a failed one is skipped.
      subscription.then(
        (unlisten) => unlisten().catch(() => {}),
        () => {},
      );
    };
  }, []);

  // The pairing, setup and dashboard views replace this as they land.
  void session;
  return <LoadingCard />;
}
