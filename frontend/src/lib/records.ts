// Results of the program's commands that several pages read.

export interface PersonaSummary {
  id: string;
  name: string;
  description: string;
  rewrite_enabled: boolean;
  rewrite_provider: string;
  rewrite_model: string;
}

export interface MicInfo {
  name: string;
  is_default: boolean;
}

// "idle", "syncing", "conflict", "error", "offline" or "disabled".
export type SyncState = 'idle' | 'syncing' | 'conflict' | 'error' | 'offline' | 'disabled';

export interface SyncStatus {
  state: SyncState;
  last_error: string | null;
  server_version: number | null;
}
