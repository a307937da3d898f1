// What the program answers about the account, as the page receives it.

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

export type SyncPhase = "disabled" | "idle" | "syncing" | "error";

export interface SyncStatus {
  phase: SyncPhase;
  message: string | null;
  lastSync: number | null;
}
