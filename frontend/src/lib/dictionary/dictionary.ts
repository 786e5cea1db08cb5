// The dictionary page's records and fixed texts that depend on data.

export interface DictionaryEntryDto {
  id: string;
  from: string;
  to: string;
  case_sensitive: boolean;
  word_boundary: boolean;
  enabled: boolean;
  hit_count: number;
  created_at: number;
  updated_at: number;
}

export const entryTexts = (entry: DictionaryEntryDto) => [entry.from, entry.to];

export const removeMessage = (entry: DictionaryEntryDto) =>
  `„${entry.from}" → „${entry.to}" wird unwiderruflich aus dem Wörterbuch entfernt.`;

export const noMatchText = (search: string) =>
  `Nichts gefunden zu „${search}". Tippe einen anderen Suchbegriff oder lösche das Feld um alle Einträge zu sehen.`;
