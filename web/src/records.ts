// The records the program sends the page, as they cross the bridge (camelCase keys).

export type SpaceKind = "business" | "family";

export interface SessionInfo {
  connected: boolean;
  username: string | null;
  org: string | null;
  webdavUrl: string;
  appUrl: string;
  deviceName: string;
  syncRoot: string | null;
  syncZone: string | null;
  notifications: boolean;
  spaceId: string | null;
  spaceKind: SpaceKind | null;
  spaceCount: number;
}

export interface Space {
  id: string;
  kind: SpaceKind | null;
  org: string | null;
  orgId: string | null;
  username: string | null;
  webdavUrl: string;
  appUrl: string;
  syncRoot: string | null;
  syncZone: string | null;
  forcedWritable: string[];
  forcedReadonly: string[];
  db: string | null;
}

export interface ZoneInfo {
  path: string;
  name: string;
  writable: boolean;
  serverWritable: boolean;
  forced: boolean;
  allow: string | null;
}

// "waiting": the last run ended but left files for the next one.
export type SyncPhase = "disabled" | "idle" | "syncing" | "error" | "waiting";

export interface SyncStatus {
  phase: SyncPhase;
  message: string | null;
  lastSync: number | null;
}

// "waiting": a file left by several runs in a row, named once.
export type ActivityKind = "downloaded" | "uploaded" | "moved" | "folder" | "removed" | "pushed" | "conflict" | "waiting";

export interface Activity {
  kind: ActivityKind;
  name: string;
  path: string;
  at: number;
}

export interface SyncProgress {
  name: string;
  direction: "down" | "up";
  done: number;
  total: number | null;
}

export interface DavEntry {
  path: string;
  name: string;
  isDir: boolean;
  size: number | null;
  lastModified: number | null;
}

export interface ShareOptions {
  scope: string;
  level: string;
  expiryDays: number | null;
  password: string | null;
  requireEmail: boolean;
}

export interface NewShare {
  url: string;
  filename: string;
}

export interface Storage {
  usedBytes: number;
  quotaBytes: number;
}

// Service records the page does not read; they pass through as the service sent them.
export type ServiceRecord = Record<string, unknown>;

// A text key counts as missing when it is null, absent or empty.
export function present(text: string | null | undefined): text is string {
  return typeof text === "string" && text !== "";
}

// A release as "plugin:updater|check" answers it; the page reads `rid` and `version`.
export interface UpdateHandle {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

// What "plugin:updater|download_and_install" sends on its channel while it downloads.
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };
