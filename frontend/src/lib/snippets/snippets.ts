// The text snippets page's records and the texts that depend on data.

export interface TextSnippetDto {
  id: string;
  trigger: string;
  replacement: string;
  case_sensitive: boolean;
  word_boundary: boolean;
  enabled: boolean;
  hit_count: number;
  created_at: number;
  updated_at: number;
}

export interface AccountStatus {
  hasKeys: boolean;
  hasSnippetsVault: boolean;
}

export const NO_ACCOUNT: AccountStatus = { hasKeys: false, hasSnippetsVault: false };

export const snippetTexts = (snippet: TextSnippetDto) => [snippet.trigger, snippet.replacement];

const PREVIEW_LENGTH = 80;

// The replacement on one line: white space runs become one space; longer than 80 UTF-16 units it
// is cut to 80 and "…" follows.
export function preview(replacement: string): string {
  const line = replacement.replace(/\s+/g, ' ').trim();
  return line.length > PREVIEW_LENGTH ? line.slice(0, PREVIEW_LENGTH) + '…' : line;
}

export const removeMessage = (snippet: TextSnippetDto) => `„${snippet.trigger}" wird unwiderruflich entfernt.`;

export const noMatchText = (search: string) =>
  `Nichts gefunden zu „${search}". Tippe einen anderen Suchbegriff oder lösche das Feld um alle Textbausteine zu sehen.`;

export const EMPTY_TEXT =
  'Lege oben deinen ersten Baustein an. Beispiele: „signatur" für die E-Mail-Signatur, „agbtext" für einen Standard-AGB-Absatz, „termindank" für die Bestätigungs-Antwort.';
