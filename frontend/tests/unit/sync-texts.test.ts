// The dictionary and snippets pages' texts for sync: the error sentences (each page its own
// table, first matching row wins), the state labels and the time since the last sync.
import { describe, expect, it } from 'vitest';
import { friendlySnippetsSyncError, friendlySyncError } from '../../src/lib/sync/friendly';
import { DICTIONARY_LABELS, SNIPPETS_LABELS, stateView, syncRelativeTime } from '../../src/lib/sync/sync-view';

const NOT_LOGGED_IN = 'Du bist nicht angemeldet. Logge dich bitte erneut an und versuch es nochmal.';
const EXPIRED = 'Anmeldung abgelaufen. Logge dich bitte neu ein.';
const OFFLINE = 'Keine Verbindung zum Kestavion-Server. Prüf deine Internet-Verbindung.';
const WRONG_PASSWORD =
  'Passwort scheint nicht zu passen. Falls du sicher bist dass es richtig ist, melde dich kurz ab und neu an, das hilft oft.';
const DICTIONARY_EXISTS = 'Sync ist auf diesem Account schon eingerichtet. Statt aktivieren bitte „Anmelden auf neuem Gerät".';
const SNIPPETS_EXISTS = 'Snippets-Sync ist schon eingerichtet. Statt aktivieren bitte „Anmelden auf neuem Gerät".';
const DICTIONARY_FIRST = 'Aktiviere zuerst den Wörterbuch-Sync. Danach kannst du auch Textbausteine synchronisieren.';

describe("the dictionary page's friendlySyncError", () => {
  it.each([
    // The back end's own texts, one per row.
    ['Nicht eingeloggt - bitte zuerst anmelden.', NOT_LOGGED_IN],
    ['client: not authenticated (401)', EXPIRED],
    ['client: server returned 409: already initialized', DICTIONARY_EXISTS],
    ['client: network: Couldn\'t connect to server', OFFLINE],
    ['client: network: curl: Timeout was reached', OFFLINE],
    ['crypto: AES-GCM operation failed (auth-tag mismatch or wrong key)', WRONG_PASSWORD],
    ['crypto: ChaCha20-Poly1305 operation failed (auth-tag mismatch or wrong key)', WRONG_PASSWORD],
    // Earlier rows win over later ones.
    ['Nicht eingeloggt (401)', NOT_LOGGED_IN],
    ['Unauthenticated: 409', EXPIRED],
    ['server returned 409: network down', DICTIONARY_EXISTS],
    ['Connection reset: decrypt failed', OFFLINE],
    // The cipher row ignores case; the others do not.
    ['DECRYPT FAILED', WRONG_PASSWORD],
    ['NETWORK', 'NETWORK'],
    // A text no row knows stays as it is (the snippets rows are not this page's).
    ['sync is not active (not setup or not logged in)', 'sync is not active (not setup or not logged in)'],
    ['snippets-sync requires user-keys, run dictionary sync setup first (412)', 'snippets-sync requires user-keys, run dictionary sync setup first (412)'],
    ['', ''],
  ])('%s', (error, text) => {
    expect(friendlySyncError(error)).toBe(text);
  });
});

describe("the snippets page's friendlySyncError", () => {
  it.each([
    ['Nicht eingeloggt - bitte zuerst anmelden.', NOT_LOGGED_IN],
    ['client: not authenticated (401)', EXPIRED],
    ['snippets sync requires dictionary sync to be active first', DICTIONARY_FIRST],
    ['client: snippets-sync requires user-keys, run dictionary sync setup first (412)', DICTIONARY_FIRST],
    ['NotInitialized', DICTIONARY_FIRST],
    ['client: snippets-vault already exists for this account (409)', SNIPPETS_EXISTS],
    ['vault-already-exists', SNIPPETS_EXISTS],
    ['client: network: Could not resolve host', OFFLINE],
    ['crypto: AES-GCM operation failed (auth-tag mismatch or wrong key)', WRONG_PASSWORD],
    // The dictionary's "already-initialized" is no row of this page; 412 comes before 409.
    ['already-initialized', 'already-initialized'],
    ['412 409', DICTIONARY_FIRST],
    ['snippets vault not found on server (login without prior setup)', 'snippets vault not found on server (login without prior setup)'],
  ])('%s', (error, text) => {
    expect(friendlySnippetsSyncError(error)).toBe(text);
  });
});

describe('the sync states as the pages show them', () => {
  it('labels each state, with the switch on for all but "disabled"', () => {
    const states = ['idle', 'syncing', 'conflict', 'error', 'offline', 'disabled'] as const;
    expect(states.map((s) => [stateView(s, DICTIONARY_LABELS).label, stateView(s, DICTIONARY_LABELS).on])).toEqual([
      ['Sync aktiv', true],
      ['Synchronisiere ...', true],
      ['Konflikt wird aufgelöst', true],
      ['Sync-Fehler', true],
      ['Offline, Änderungen werden später synchronisiert', true],
      ['Wörterbuch ist nur auf diesem Gerät', false],
    ]);
    expect(stateView('syncing', SNIPPETS_LABELS).label).toBe('Synchronisiere …');
    expect(stateView('disabled', SNIPPETS_LABELS).label).toBe('Textbausteine nur auf diesem Gerät');
    expect(states.filter((s) => stateView(s, SNIPPETS_LABELS).pulse)).toEqual(['syncing']);
    expect(states.filter((s) => stateView(s, SNIPPETS_LABELS).showsTime)).toEqual(['idle']);
  });

  it.each([
    [null, null],
    [0, 'jetzt'],
    [4_999, 'jetzt'],
    [5_000, 'vor 5s'],
    [59_999, 'vor 59s'],
    [60_000, 'vor 1min'],
    [3_599_000, 'vor 59min'],
    [3_600_000, 'vor 1h'],
    [90_000_000, 'vor 25h'],
  ])('the last sync %s ms ago reads %s', (ago, text) => {
    const now = 1_800_000_000_000;
    expect(syncRelativeTime(ago === null ? null : now - ago, now)).toBe(text);
  });
});
