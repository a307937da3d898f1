// User actions: each runs under a busy key that tells the views which buttons to disable.

export type BusyKey = "pairing" | "zone" | "folder" | "sync" | "reveal" | "disconnect";

// `run_action`: sets the key, clears the error line, runs the task, shows its failure,
// clears the key. It never fails itself.
export type RunAction = (key: BusyKey, task: () => Promise<void>) => Promise<void>;

export const DEFAULT_FAILURE = "L'opération a échoué.";
