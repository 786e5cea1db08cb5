// The usage statistics as the dashboard shows them: the cut-offs of "today" and "this week", the
// statistics pill's views and its stored choice, and the number and duration formats.

export interface UsageBucket {
  words: number;
  chars: number;
  dictations: number;
  audio_seconds: number;
  time_saved_seconds: number;
  speaking_wpm: number;
}

export interface UsageStats {
  today: UsageBucket;
  week: UsageBucket;
  total: UsageBucket;
  typing_wpm: number;
  speedup_factor: number;
  streak_days: number;
}

// Local midnight of the day of `now`.
export function todayCutoffMs(now: Date): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}

// Local midnight of the Monday of the week of `now` (a Sunday belongs to the week before it).
export function weekCutoffMs(now: Date): number {
  const sinceMonday = (now.getDay() + 6) % 7;
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - sinceMonday).getTime();
}

export const PILL_ORDER = ['speedup', 'tempo', 'count'] as const;
export type PillView = (typeof PILL_ORDER)[number];
export const PILL_STORAGE_KEY = 'kestavion:stats-pill';
// The pill appears once there is something to compare.
export const PILL_MIN_DICTATIONS = 5;

// The stored index, or 0 for anything else (missing, not 0-2, storage unreadable).
export function readPillIndex(storage: () => Storage): number {
  try {
    const stored = storage().getItem(PILL_STORAGE_KEY);
    const index = stored === null || stored.trim() === '' ? NaN : Number(stored);
    return index === 0 || index === 1 || index === 2 ? index : 0;
  } catch {
    return 0;
  }
}

// Moves to the next view and stores it; a storage that refuses keeps the choice for this visit only.
export function nextPillIndex(index: number, storage: () => Storage): number {
  const next = (index + 1) % PILL_ORDER.length;
  try {
    storage().setItem(PILL_STORAGE_KEY, String(next));
  } catch {
    // the choice lasts while the page lives
  }
  return next;
}

// German grouping of thousands: 12345 gives "12.345".
export function formatNumber(value: number): string {
  const rounded = Math.round(value);
  const digits = String(Math.abs(rounded)).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  return rounded < 0 ? `-${digits}` : digits;
}

// Seconds as "59 s", "12 Min" or "1:05 Std" (halves round upwards).
export function formatDuration(seconds: number): string {
  if (seconds < 60) return `${Math.round(seconds)} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} Min`;
  const hours = Math.floor(minutes / 60);
  return `${hours}:${String(minutes % 60).padStart(2, '0')} Std`;
}

// The speed-up factor with one decimal and a point: 2.43 gives "2.4×".
export const formatFactor = (factor: number) => `${factor.toFixed(1)}×`;
