// The history page's records, search, counts and time texts.

export interface HistoryEntry {
  timestamp_ms: number;
  profile_id: string;
  profile_name: string;
  raw_text: string;
  rewritten_text: string;
  audio_duration_s: number;
}

export interface HistoryView {
  enabled: boolean;
  max_entries: number;
  entries: HistoryEntry[];
  path: string | null;
}

// What the page shows when the history cannot be read: off and empty.
export const UNREADABLE_VIEW: HistoryView = { enabled: false, max_entries: 0, entries: [], path: null };

export const LIMITS = [50, 100, 200, 500, 1000] as const;

// The entries whose raw or rewritten text contains the trimmed, lower-cased query, in list order.
export function filteredEntries(entries: readonly HistoryEntry[], searchQuery: string): HistoryEntry[] {
  const query = searchQuery.trim().toLowerCase();
  if (query === '') return [...entries];
  return entries.filter(
    (entry) => entry.raw_text.toLowerCase().includes(query) || entry.rewritten_text.toLowerCase().includes(query),
  );
}

// "· 1 Eintrag", "· 12 Einträge", or while a search is typed "· 3 von 12"; null without entries.
export function countText(total: number, matches: number, searchQuery: string): string | null {
  if (total === 0) return null;
  if (searchQuery.trim() !== '') return `· ${matches} von ${total}`;
  return `· ${total} ${total === 1 ? 'Eintrag' : 'Einträge'}`;
}

// The chosen limit as a number, or null when it is not a finite number of at least 10.
export function parseLimit(chosen: string): number | null {
  const value = Number(chosen);
  return Number.isFinite(value) && value >= 10 ? value : null;
}

// The choice list, with a stored limit that is none of the fixed values in its place by size.
export function limitOptions(current: number): { value: string; label: string }[] {
  const values: number[] = [...LIMITS];
  if (current > 0 && !values.includes(current)) values.push(current);
  return values.sort((a, b) => a - b).map((value) => ({ value: String(value), label: String(value) }));
}

const two = (n: number) => String(n).padStart(2, '0');

// Halves go upwards.
const roundHalfUp = (x: number) => Math.floor(x + 0.5);

// "gerade eben", "vor 12 s", "vor 5 Min", "vor 3 h", else "16.12.26, 14:05" in local time.
export function formatRelativeTime(timestampMs: number, nowMs: number): string {
  const s = roundHalfUp((nowMs - timestampMs) / 1000);
  if (s < 10) return 'gerade eben';
  if (s < 60) return `vor ${s} s`;
  const m = roundHalfUp(s / 60);
  if (m < 60) return `vor ${m} Min`;
  const h = roundHalfUp(m / 60);
  if (h < 24) return `vor ${h} h`;
  const d = new Date(timestampMs);
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${two(d.getFullYear() % 100)}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// "16.12.2026, 14:05:09" in local time.
export function formatAbsoluteTime(timestampMs: number): string {
  const d = new Date(timestampMs);
  return (
    `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}, ` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
  );
}

// "3.4 s" (with a point); null for no duration.
export const durationText = (seconds: number) => (seconds > 0 ? `${seconds.toFixed(1)} s` : null);
