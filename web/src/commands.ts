// The program's 32 commands: the arguments each one reads and what it answers. `call`
// is `invoke` held to this map, so a misspelt name or argument fails the type check.

import { invoke, type Channel } from "./bridge";
import type {
  Activity,
  DavEntry,
  DownloadEvent,
  NewShare,
  ServiceRecord,
  SessionInfo,
  ShareOptions,
  Space,
  Storage,
  SyncProgress,
  SyncStatus,
  UpdateHandle,
  ZoneInfo,
} from "./records";

type None = Record<string, never>;

export interface Commands {
  get_session: { args: None; answer: SessionInfo };
  list_spaces: { args: None; answer: Space[] };
  disconnect: { args: None; answer: SessionInfo };
  switch_space: { args: { id: string }; answer: SessionInfo };
  set_sync_root: { args: { path: string; adopt: boolean }; answer: SessionInfo };
  set_sync_zone: { args: { path: string }; answer: SessionInfo };
  set_zone_writable: { args: { path: string; writable?: boolean | null }; answer: null };
  set_notifications: { args: { enabled: boolean }; answer: SessionInfo };
  set_hosts: { args: { webdavUrl: string; appUrl: string }; answer: SessionInfo };
  reveal_sync_root: { args: None; answer: null };
  get_sync_status: { args: None; answer: SyncStatus };
  sync_now: { args: None; answer: null };
  connect_with_token: { args: { username: string; token: string }; answer: SessionInfo };
  connect_with_browser: { args: None; answer: SessionInfo };
  list_zones: { args: None; answer: ZoneInfo[] };
  list_dir: { args: { path: string }; answer: DavEntry[] };
  create_folder: { args: { path: string }; answer: null };
  delete_entry: { args: { path: string }; answer: null };
  rename_entry: { args: { from: string; to: string }; answer: null };
  download_file: { args: { path: string }; answer: string };
  open_file: { args: { path: string }; answer: string };
  preview_file: { args: { path: string }; answer: { kind: string } & ServiceRecord };
  upload_file: { args: { folder: string; localPath: string }; answer: string };
  share_file: { args: { path: string; options: ShareOptions }; answer: NewShare };
  list_share_links: { args: { path: string }; answer: ServiceRecord[] };
  revoke_share_link: { args: { id: string }; answer: null };
  get_guide: { args: { slug: string }; answer: ServiceRecord };
  list_guides: { args: None; answer: ServiceRecord[] };
  list_devices: { args: None; answer: ServiceRecord[] };
  revoke_device: { args: { id: string }; answer: null };
  list_processing: { args: None; answer: ServiceRecord[] };
  get_storage: { args: None; answer: Storage };
}

export type CommandName = keyof Commands;

// The shell's own services the page uses, under their bridge keys.
export interface ShellCommands {
  "plugin:path|resolve_directory": { args: { directory: number }; answer: string };
  "plugin:dialog|open": {
    args: { options: { directory: boolean; multiple: boolean; title: string; defaultPath: string } };
    answer: string | string[] | null;
  };
  "plugin:app|version": { args: None; answer: string };
  "plugin:updater|check": { args: None; answer: UpdateHandle | null };
  "plugin:updater|download_and_install": { args: { rid: number; onEvent: Channel<DownloadEvent> }; answer: null };
  "plugin:process|restart": { args: None; answer: null };
}

// The shell's number for the base directory Home.
export const HOME_DIRECTORY = 21;

type Callable = Commands & ShellCommands;

export function call<K extends keyof Callable>(
  name: K,
  ...args: Callable[K]["args"] extends None ? [] : [Callable[K]["args"]]
): Promise<Callable[K]["answer"]> {
  return invoke<Callable[K]["answer"]>(name, (args[0] ?? {}) as Record<string, unknown>);
}

// The payloads of the three sync events. Settled changes come in batches, oldest first.
export interface SyncEvents {
  "sync:status": SyncStatus;
  "sync:activity": Activity[];
  "sync:progress": SyncProgress;
}
