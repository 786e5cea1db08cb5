// The dictionary page in jsdom with the program faked: the decisions of its sync panel (the
// once-per-run log-in offer, the silent log-in, set-up against log-in, switching off) and the
// error texts of its list operations.
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DictionaryEntryDto } from '../../src/lib/dictionary/dictionary';
import DictionaryPage from '../../src/lib/pages/DictionaryPage.svelte';
import { fake } from './fake-shell';
import { button, click, field, hasButton, key, leave, show, text, type } from './page-harness';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));

const OFFER_KEY = 'kestavion:autoLoginShown';
const LOGIN_HEADING = 'Auf diesem Gerät anmelden';
const SETUP_HEADING = 'Login-Passwort bestätigen';

const entry = (id: string, from: string, to: string): DictionaryEntryDto => ({
  id,
  from,
  to,
  case_sensitive: false,
  word_boundary: true,
  enabled: true,
  hit_count: 0,
  created_at: 1,
  updated_at: 1,
});

interface Setup {
  state?: string;
  lastError?: string | null;
  hasKeys?: boolean | Promise<boolean>;
  unlocked?: boolean;
  entries?: DictionaryEntryDto[];
}

function program({ state = 'disabled', lastError = null, hasKeys = false, unlocked = false, entries = [] }: Setup = {}) {
  const status = { state, last_error: lastError, server_version: null };
  fake.answer('list_dictionary', () => entries);
  fake.answer('sync_get_status', () => status);
  fake.answer('sync_pull_now', () => false);
  fake.answer('sync_account_has_keys', () => hasKeys);
  fake.answer('account_is_unlocked', () => unlocked);
  fake.answer('sync_silent_login', () => {
    status.state = 'idle';
    return null;
  });
  return status;
}

const called = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);
const heading = () => document.querySelector('[role=dialog] h2')?.textContent ?? null;
const passwordField = () => field('input[type=password]');

beforeEach(() => {
  fake.reset();
  sessionStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'debug').mockImplementation(() => undefined);
});

afterEach(() => {
  leave();
  vi.restoreAllMocks();
});

describe('the automatic log-in offer', () => {
  it('comes once per run when the account has keys and sync is off here', async () => {
    program({ hasKeys: true });
    show(DictionaryPage);
    await vi.waitFor(() => expect(heading()).toBe(LOGIN_HEADING));
    expect(sessionStorage.getItem(OFFER_KEY)).toBe('1');
    // The silent log-in was tried first; this run holds no unlocked key.
    expect(called('account_is_unlocked')).toHaveLength(1);
    expect(called('sync_silent_login')).toHaveLength(0);
    expect(text()).toContain('Auf diesem Gerät anmelden, um das Wörterbuch auch hier zu nutzen.');
    click('Abbrechen');
    expect(heading()).toBeNull();
    expect(button('Wörterbuch-Sync').getAttribute('aria-checked')).toBe('false');

    // The next visit: no second offer.
    leave();
    show(DictionaryPage);
    await vi.waitFor(() => expect(called('sync_account_has_keys')).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 20));
    expect(heading()).toBeNull();
  });

  it('comes at every visit when the session storage does not work', async () => {
    program({ hasKeys: true });
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('blocked');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('blocked');
    });
    for (let visit = 0; visit < 2; visit++) {
      show(DictionaryPage);
      await vi.waitFor(() => expect(heading()).toBe(LOGIN_HEADING));
      leave();
    }
  });

  it('waits for the first status read and never comes while sync is active', async () => {
    let answerStatus: (value: unknown) => void = () => undefined;
    program({ hasKeys: true, state: 'idle' });
    fake.answer('sync_get_status', () => new Promise((resolve) => (answerStatus = resolve)));
    show(DictionaryPage);
    await vi.waitFor(() => expect(called('sync_account_has_keys')).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 20));
    answerStatus({ state: 'idle', last_error: null, server_version: null });
    // Sync is active: the visit pulls at once.
    await vi.waitFor(() => expect(called('sync_pull_now')).toHaveLength(1));
    await vi.waitFor(() => expect(document.querySelector('.sync-bar__time')?.textContent).toBe('· jetzt'));
    expect(document.querySelector('.sync-bar__label')?.textContent).toBe('Sync aktiv');
    expect(heading()).toBeNull();
    expect(sessionStorage.getItem(OFFER_KEY)).toBeNull();
  });

  it('logs in silently with a key this run unlocked, and that uses up the offer', async () => {
    program({ hasKeys: true, unlocked: true });
    show(DictionaryPage);
    await vi.waitFor(() => expect(called('sync_silent_login')).toHaveLength(1));
    await vi.waitFor(() => expect(text()).toContain('Sync aktiv'));
    expect(called('list_dictionary')).toHaveLength(2);
    expect(heading()).toBeNull();
    expect(sessionStorage.getItem(OFFER_KEY)).toBe('1');
  });
});

describe('switching sync on and off', () => {
  it('sets up with the password before the account check answered; a refusal stays in the prompt', async () => {
    program({ hasKeys: new Promise(() => undefined) });
    fake.answer('sync_setup', () => {
      throw new Error('client: server returned 409: already initialized');
    });
    show(DictionaryPage);
    await vi.waitFor(() => expect(called('sync_get_status').length).toBeGreaterThan(0));
    click('Wörterbuch-Sync');
    expect(heading()).toBe(SETUP_HEADING);
    expect(button('Bestätigen').disabled).toBe(true);
    type(passwordField(), 'geheim');
    // Enter does not submit.
    key(passwordField(), 'Enter');
    expect(called('sync_setup')).toHaveLength(0);
    click('Bestätigen');
    await vi.waitFor(() =>
      expect(document.querySelector('[role=alert] .error-banner__text')?.textContent).toBe(
        'Sync ist auf diesem Account schon eingerichtet. Statt aktivieren bitte „Anmelden auf neuem Gerät".',
      ),
    );
    expect(called('sync_setup')[0].args).toEqual({ loginPassword: 'geheim' });
    expect(passwordField().value).toBe('geheim');
    expect(heading()).toBe(SETUP_HEADING);
  });

  it('shows the recovery code once after a set-up', async () => {
    const status = program();
    fake.answer('sync_setup', () => {
      status.state = 'idle';
      return 'ABCD-EFGH-JKMN-PQRS-TVWX-YZ01';
    });
    show(DictionaryPage);
    await vi.waitFor(() => expect(called('sync_account_has_keys')).toHaveLength(1));
    click('Wörterbuch-Sync');
    type(passwordField(), 'geheim');
    click('Bestätigen');
    await vi.waitFor(() => expect(heading()).toBe('Speichere deinen Wiederherstellungs-Code'));
    expect(document.querySelector('[aria-label=Recovery-Code]')?.textContent).toBe('ABCD-EFGH-JKMN-PQRS-TVWX-YZ01');
    await vi.waitFor(() => expect(text()).toContain('Sync aktiv'));
    expect(text()).toContain('Wiederherstellungs-Code');
  });

  it('logs in with the password when the account has keys and no key is unlocked', async () => {
    sessionStorage.setItem(OFFER_KEY, '1');
    const status = program({ hasKeys: true });
    fake.answer('sync_login', () => {
      status.state = 'idle';
      return null;
    });
    show(DictionaryPage);
    await vi.waitFor(() => expect(called('sync_account_has_keys')).toHaveLength(1));
    click('Wörterbuch-Sync');
    await vi.waitFor(() => expect(heading()).toBe(LOGIN_HEADING));
    type(passwordField(), 'geheim');
    click('Anmelden');
    await vi.waitFor(() => expect(heading()).toBeNull());
    expect(called('sync_login')[0].args).toEqual({ loginPassword: 'geheim' });
    await vi.waitFor(() => expect(text()).toContain('Sync aktiv'));
  });

  it('asks before switching off; a failure shows the banner, which can be closed', async () => {
    program({ state: 'idle' });
    fake.answer('sync_disconnect_local', () => {
      throw new Error('Nicht eingeloggt - bitte zuerst anmelden.');
    });
    show(DictionaryPage);
    await vi.waitFor(() => expect(text()).toContain('Sync aktiv'));
    click('Wörterbuch-Sync');
    expect(heading()).toBe('Sync deaktivieren?');
    click('Abbrechen');
    expect(button('Wörterbuch-Sync').getAttribute('aria-checked')).toBe('true');
    click('Wörterbuch-Sync');
    click('Deaktivieren');
    await vi.waitFor(() =>
      expect(text()).toContain(
        'Sync-Deaktivierung fehlgeschlagen: Du bist nicht angemeldet. Logge dich bitte erneut an und versuch es nochmal.',
      ),
    );
    click('Schließen');
    expect(text()).not.toContain('Sync-Deaktivierung fehlgeschlagen');
  });

  it.each([
    ['with its text', 'client: server returned 500: kaputt', true],
    ['without a text', null, false],
  ])('shows the error state %s', async (_name, lastError, hinted) => {
    program({ state: 'error', lastError });
    show(DictionaryPage);
    await vi.waitFor(() => expect(text()).toContain('Sync-Fehler'));
    expect(text().includes('client: server returned 500: kaputt')).toBe(hinted);
    expect(hasButton('Wiederherstellungs-Code')).toBe(false);
  });
});

describe('the list', () => {
  it('reloads on "dictionary-updated"', async () => {
    const entries = [entry('00000000-0000-4000-8000-000000000001', 'eins', 'Eins')];
    program({ entries });
    show(DictionaryPage);
    await vi.waitFor(() => expect(text()).toContain('Eins'));
    await vi.waitFor(() => expect(fake.listening('dictionary-updated')).toBe(1));
    entries.push(entry('00000000-0000-4000-8000-000000000002', 'zwei', 'Zwei'));
    fake.emit('dictionary-updated', null);
    await vi.waitFor(() => expect(text()).toContain('Zwei'));
    leave();
    expect(fake.listening('dictionary-updated')).toBe(0);
  });

  // Each row: the operation, the failing command and the page's error text before the program's.
  it.each([
    ['add', 'add_dictionary_entry', 'Hinzufügen fehlgeschlagen: '],
    ['edit', 'update_dictionary_entry', 'Speichern fehlgeschlagen: '],
    ['switch', 'update_dictionary_entry', 'Status-Wechsel fehlgeschlagen: '],
    ['delete', 'remove_dictionary_entry', 'Löschen fehlgeschlagen: '],
    ['load', 'list_dictionary', 'Wörterbuch konnte nicht geladen werden: '],
  ])('a failed %s shows its text and keeps what the page showed', async (operation, cmd, prefix) => {
    const id = '00000000-0000-4000-8000-000000000001';
    program({ entries: [entry(id, 'Kestafion', 'Kestavion')] });
    fake.answer(cmd, () => {
      throw new Error('dictionary x: io: voll');
    });
    show(DictionaryPage);
    if (operation !== 'load') await vi.waitFor(() => expect(text()).toContain('Kestafion'));
    const [from, to] = [...document.querySelectorAll<HTMLInputElement>('.add-form input')];
    if (operation === 'add') {
      type(from, ' neu ');
      type(to, 'Neu');
      click('Hinzufügen');
    } else if (operation === 'edit') {
      click('Bearbeiten');
      type(field('.entry input'), 'anders');
      key(field('.entry input'), 'Enter');
    } else if (operation === 'switch') {
      click('Aktiv');
    } else if (operation === 'delete') {
      click('Löschen');
      expect(document.querySelector('[role=dialog] p')?.textContent).toBe(
        '„Kestafion" → „Kestavion" wird unwiderruflich aus dem Wörterbuch entfernt.',
      );
      // The dialog's confirm button.
      [...document.querySelectorAll<HTMLButtonElement>('[role=dialog] button')].at(-1)!.click();
      flushSync();
    }
    await vi.waitFor(() => expect(document.querySelector('.error-banner__text')?.textContent).toBe(prefix + 'dictionary x: io: voll'));
    if (operation === 'add') expect([from.value, to.value]).toEqual([' neu ', 'Neu']);
    if (operation === 'add') expect(called(cmd)[0].args).toEqual({ from: 'neu', to: 'Neu' });
    if (operation === 'edit') expect(field('.entry input').value).toBe('anders');
    if (operation === 'switch') expect(button('Aktiv').getAttribute('aria-checked')).toBe('true');
    if (operation === 'delete' || operation === 'switch') expect(text()).toContain('Kestafion');
    if (operation === 'load') expect(text()).toContain('Noch keine Einträge');
  });
});
