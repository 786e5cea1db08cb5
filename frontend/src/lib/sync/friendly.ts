// The German sentences the dictionary and snippets pages show for the sync commands' error texts.
// Each page has its own table; the rows are tested in order on the raw text and the first that
// holds decides. A text that no row knows is shown unchanged.

export interface ErrorRow {
  // The row holds when the text contains one of these (or when `test` says so).
  needles?: readonly string[];
  test?: (text: string) => boolean;
  message: string;
}

export function firstMatching(rows: readonly ErrorRow[], text: string): string {
  for (const row of rows) {
    if (row.needles?.some((needle) => text.includes(needle)) || row.test?.(text)) return row.message;
  }
  return text;
}

const NOT_LOGGED_IN: ErrorRow = {
  needles: ['Nicht eingeloggt'],
  message: 'Du bist nicht angemeldet. Logge dich bitte erneut an und versuch es nochmal.',
};
const EXPIRED: ErrorRow = {
  needles: ['Unauthenticated', '401'],
  message: 'Anmeldung abgelaufen. Logge dich bitte neu ein.',
};
// "curl" names the program's HTTP client library in its own error texts.
const NO_CONNECTION: ErrorRow = {
  needles: ['curl', 'network', 'Connection'],
  message: 'Keine Verbindung zum Kestavion-Server. Prüf deine Internet-Verbindung.',
};
// The cipher failures a wrong password ends in.
const WRONG_PASSWORD: ErrorRow = {
  test: (text) => ['tag mismatch', 'aes-gcm', 'decrypt failed', 'wrong key'].some((n) => text.toLowerCase().includes(n)),
  message:
    'Passwort scheint nicht zu passen. Falls du sicher bist dass es richtig ist, melde dich kurz ab und neu an, das hilft oft.',
};

const DICTIONARY_ROWS: readonly ErrorRow[] = [
  NOT_LOGGED_IN,
  EXPIRED,
  {
    needles: ['already-initialized', '409'],
    message: 'Sync ist auf diesem Account schon eingerichtet. Statt aktivieren bitte „Anmelden auf neuem Gerät".',
  },
  NO_CONNECTION,
  WRONG_PASSWORD,
];

const SNIPPETS_ROWS: readonly ErrorRow[] = [
  NOT_LOGGED_IN,
  EXPIRED,
  {
    needles: ['NotInitialized', '412', 'requires dictionary sync'],
    message: 'Aktiviere zuerst den Wörterbuch-Sync. Danach kannst du auch Textbausteine synchronisieren.',
  },
  {
    needles: ['vault-already-exists', '409'],
    message: 'Snippets-Sync ist schon eingerichtet. Statt aktivieren bitte „Anmelden auf neuem Gerät".',
  },
  NO_CONNECTION,
  WRONG_PASSWORD,
];

// The dictionary page's sentence for a sync error text.
export const friendlySyncError = (text: string) => firstMatching(DICTIONARY_ROWS, text);

// The text snippets page's sentence for a sync error text.
export const friendlySnippetsSyncError = (text: string) => firstMatching(SNIPPETS_ROWS, text);
