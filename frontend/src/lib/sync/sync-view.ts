// What the dictionary and snippets pages show of a sync state, the relative time of the last sync,
// and the once-per-run flag of the automatic log-in offer.
import type { SyncState, SyncStatus } from '../records';

export type DotColour = 'ok' | 'accent' | 'warn' | 'err' | 'faint';

export interface StateView {
  label: string;
  dot: DotColour;
  pulse: boolean;
  // The sync switch: on for every state but "disabled", so that a passing problem is not switched
  // off by accident.
  on: boolean;
  // The relative time of the last sync follows the label.
  showsTime: boolean;
}

// The two labels that differ between the pages.
export interface StateLabels {
  syncing: string;
  disabled: string;
}

export const DICTIONARY_LABELS: StateLabels = {
  syncing: 'Synchronisiere ...',
  disabled: 'Wörterbuch ist nur auf diesem Gerät',
};

export const SNIPPETS_LABELS: StateLabels = {
  syncing: 'Synchronisiere …',
  disabled: 'Textbausteine nur auf diesem Gerät',
};

export const INITIAL_STATUS: SyncStatus = { state: 'disabled', last_error: null, server_version: null };

export function stateView(state: SyncState, labels: StateLabels): StateView {
  const view = (label: string, dot: DotColour, extra: Partial<StateView> = {}): StateView => ({
    label,
    dot,
    pulse: false,
    on: true,
    showsTime: false,
    ...extra,
  });
  switch (state) {
    case 'idle':
      return view('Sync aktiv', 'ok', { showsTime: true });
    case 'syncing':
      return view(labels.syncing, 'accent', { pulse: true });
    case 'conflict':
      return view('Konflikt wird aufgelöst', 'warn');
    case 'error':
      return view('Sync-Fehler', 'err');
    case 'offline':
      return view('Offline, Änderungen werden später synchronisiert', 'warn');
    default:
      return view(labels.disabled, 'faint', { on: false });
  }
}

// The hint below the bar in the error state: the status's error text, when it has one.
export function errorHint(status: SyncStatus): { text: string; error: true } | null {
  const { state, last_error } = status;
  return state === 'error' && typeof last_error === 'string' && last_error !== '' ? { text: last_error, error: true } : null;
}

// States in which a visit pulls at once (an active sync).
export const pullsOnMount = (state: SyncState) => state === 'idle' || state === 'syncing' || state === 'conflict';

// The time since the last sync: "jetzt", "vor 12s", "vor 3min", "vor 2h"; null when none is known.
export function syncRelativeTime(lastSyncMs: number | null, nowMs: number): string | null {
  if (lastSyncMs === null) return null;
  const s = Math.max(0, Math.floor((nowMs - lastSyncMs) / 1000));
  if (s < 5) return 'jetzt';
  if (s < 60) return `vor ${s}s`;
  if (s < 3600) return `vor ${Math.floor(s / 60)}min`;
  return `vor ${Math.floor(s / 3600)}h`;
}

// The session storage lives as long as the program runs. Storage that cannot be read counts as not
// offered; one that cannot be written is ignored (the offer then comes at every visit).
export function offeredThisRun(key: string): boolean {
  try {
    return sessionStorage.getItem(key) === '1';
  } catch {
    return false;
  }
}

export function markOffered(key: string): void {
  try {
    sessionStorage.setItem(key, '1');
  } catch {
    // see above
  }
}

export const DICTIONARY_OFFER_KEY = 'kestavion:autoLoginShown';
export const SNIPPETS_OFFER_KEY = 'kestavion:snippets:autoLoginShown';
