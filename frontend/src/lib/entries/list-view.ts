// The list mechanics the dictionary and snippets pages share: the search and the order of the
// visible entries, and the count shown beside the search.

export interface Ranked {
  hit_count: number;
  updated_at: number;
}

// The entries whose texts contain the trimmed, lower-cased search, most used first, then newest;
// entries equal in both keep their list order. Works on a copy.
export function visibleEntries<T extends Ranked>(entries: readonly T[], search: string, texts: (entry: T) => string[]): T[] {
  const query = search.trim().toLowerCase();
  const matching =
    query === '' ? [...entries] : entries.filter((entry) => texts(entry).some((text) => text.toLowerCase().includes(query)));
  // Array sorting is stable.
  return matching.sort((a, b) => b.hit_count - a.hit_count || b.updated_at - a.updated_at);
}

// "{visible} / {total} sichtbar" while a search is typed and hides something; null otherwise.
export function visibleCount(visible: number, total: number, search: string): string | null {
  return search.trim() !== '' && visible !== total ? `${visible} / ${total} sichtbar` : null;
}
