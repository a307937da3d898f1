// The update flow behind the dashboard's footer: the running version, a check at once
// and every six hours, and the install of a release found, then a restart.

import { useCallback, useEffect, useRef, useState } from "react";
import { Channel } from "../bridge";
import { call } from "../commands";
import { percentOf } from "../percent";
import type { DownloadEvent, UpdateHandle } from "../records";

// Six hours between two scheduled checks.
export const UPDATE_CHECK_INTERVAL = 360 * 60 * 1000;

export type UpdaterState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "available"; update: UpdateHandle }
  | { kind: "current" }
  | { kind: "error" }
  | { kind: "installing"; progress: number | null }
  | { kind: "installed" };

// received / size as a whole percentage, halves up, not capped; none while the size is
// not known.
export function installPercent(received: number, size: number): number | null {
  return size > 0 ? percentOf(received, size) : null;
}

export interface Updater {
  version: string;
  state: UpdaterState;
  checkNow: () => Promise<void>;
  install: (update: UpdateHandle) => Promise<void>;
}

export function use_updater(): Updater {
  const [version, setVersion] = useState("");
  const [state, setState] = useState<UpdaterState>({ kind: "idle" });
  // A footer that went away sets nothing more; an install goes on in the shell.
  const shown = useRef(true);
  const set = useCallback((next: UpdaterState) => {
    if (shown.current) setState(next);
  }, []);

  const checkNow = useCallback(async () => {
    set({ kind: "checking" });
    try {
      const update = await call("plugin:updater|check");
      set(update ? { kind: "available", update } : { kind: "current" });
    } catch {
      set({ kind: "error" });
    }
  }, [set]);

  const install = useCallback(
    async (update: UpdateHandle) => {
      set({ kind: "installing", progress: null });
      let size = 0;
      let received = 0;
      let onEvent: Channel<DownloadEvent> | undefined;
      try {
        onEvent = new Channel<DownloadEvent>((message) => {
          switch (message.event) {
            case "Started":
              size = message.data.contentLength ?? 0;
              break;
            case "Progress":
              received += message.data.chunkLength;
              set({ kind: "installing", progress: installPercent(received, size) });
              break;
            case "Finished":
              set({ kind: "installed" });
              break;
          }
        });
        await call("plugin:updater|download_and_install", { rid: update.rid, onEvent });
        await call("plugin:process|restart");
      } catch {
        set({ kind: "error" });
      } finally {
        onEvent?.close();
      }
    },
    [set],
  );

  useEffect(() => {
    shown.current = true;
    call("plugin:app|version").then(
      (answer) => {
        if (shown.current) setVersion(answer);
      },
      () => {},
    );
    void checkNow();
    // "Vérifier" does not move this timer.
    const timer = setInterval(() => void checkNow(), UPDATE_CHECK_INTERVAL);
    return () => {
      shown.current = false;
      clearInterval(timer);
    };
  }, [checkNow]);

  return { version, state, checkNow, install };
}
