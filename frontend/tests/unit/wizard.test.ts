// The first-run wizard's error sentences, the hotkey caps and the style icons.
import { describe, expect, it } from 'vitest';
import { hotkeyParts } from '../../src/lib/hotkey';
import { friendlySyncError } from '../../src/lib/onboarding/wizard';
import { sortByPresetOrder, styleIcon } from '../../src/lib/styles';

describe("the wizard's friendlySyncError", () => {
  const offline = 'Keine Verbindung zum Kestavion-Server. Prüf deine Internet-Verbindung.';
  // Tested in order: the first row that matches decides.
  it.each([
    ['Nicht eingeloggt - bitte zuerst anmelden.', 'Du bist nicht angemeldet. Bitte logge dich erneut ein.'],
    ['Nicht eingeloggt (401)', 'Du bist nicht angemeldet. Bitte logge dich erneut ein.'],
    ['client: not authenticated (401)', 'Anmeldung abgelaufen. Bitte logge dich neu ein.'],
    ['Unauthenticated', 'Anmeldung abgelaufen. Bitte logge dich neu ein.'],
    [
      'client: server returned 409: {"error":"already-initialized"}',
      'Cloud-Sync ist auf diesem Account bereits eingerichtet. Klick auf „Überspringen", die Daten kommen automatisch beim nächsten App-Start.',
    ],
    ['client: network: Could not connect to server (curl 7)', offline],
    ['Connection refused', offline],
    ['crypto: AES-GCM operation failed (auth-tag mismatch or wrong key)', 'crypto: AES-GCM operation failed (auth-tag mismatch or wrong key)'],
    ['local: io: voll', 'local: io: voll'],
  ])('%s', (error, text) => {
    expect(friendlySyncError(error)).toBe(text);
  });
});

describe('hotkeyParts', () => {
  it.each([
    ['Ctrl + Shift + Space', ['Strg', 'Umschalt', 'Space']],
    ['Ctrl + Win', ['Strg', 'Win']],
    ['Ctrl + Alt + V', ['Strg', 'Alt', 'V']],
    [' Alt ++ F8 ', ['Alt', 'F8']],
    ['', []],
  ])('%s', (hotkey, parts) => {
    expect(hotkeyParts(hotkey)).toEqual(parts);
  });
});

describe('styles', () => {
  it('gives each built-in style its icon and every other the check mark', () => {
    expect(['standard', 'social-media', 'email-de', 'roh', 'eigener', 'constructor'].map(styleIcon)).toEqual([
      'check',
      'cloud',
      'user',
      'mic',
      'check',
      'check',
    ]);
  });

  it('puts the built-in styles first in their order, the others after them as listed', () => {
    const ids = ['x', 'email-de', 'standard', 'y', 'roh', 'social-media'].map((id) => ({ id }));
    expect(sortByPresetOrder(ids).map((p) => p.id)).toEqual(['roh', 'standard', 'social-media', 'email-de', 'x', 'y']);
  });
});
