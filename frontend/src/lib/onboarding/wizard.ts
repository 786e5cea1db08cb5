// The first-run wizard's texts that depend on what the program answers.

// The wizard's own German sentences for the sync set-up's error texts, tested in this order.
const SYNC_ERRORS: [readonly string[], string][] = [
  [['Nicht eingeloggt'], 'Du bist nicht angemeldet. Bitte logge dich erneut ein.'],
  [['Unauthenticated', '401'], 'Anmeldung abgelaufen. Bitte logge dich neu ein.'],
  [
    ['already-initialized', '409'],
    'Cloud-Sync ist auf diesem Account bereits eingerichtet. Klick auf „Überspringen", die Daten kommen automatisch beim nächsten App-Start.',
  ],
  // "curl" names the program's HTTP client library in its own error texts.
  [['curl', 'network', 'Connection'], 'Keine Verbindung zum Kestavion-Server. Prüf deine Internet-Verbindung.'],
];

export function friendlySyncError(error: string): string {
  for (const [needles, text] of SYNC_ERRORS) {
    if (needles.some((needle) => error.includes(needle))) return text;
  }
  return error;
}

