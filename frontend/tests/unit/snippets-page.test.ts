// The text snippets page in jsdom with the program faked: its sync panel's decisions (set-up by
// one click on the account's keys, the log-in offer only for an existing vault) and its texts.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import TextSnippetsPage from '../../src/lib/pages/TextSnippetsPage.svelte';
import { fake } from './fake-shell';
import { button, click, leave, show, text, type } from './page-harness';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));

const OFFER_KEY = 'kestavion:snippets:autoLoginShown';

function program(account: unknown, state = 'disabled') {
  const status = { state, last_error: null, server_version: null };
  fake.answer('list_text_snippets', () => []);
  fake.answer('snippets_sync_get_status', () => status);
  fake.answer('snippets_sync_pull_now', () => false);
  fake.answer('snippets_account_status', () => account);
  fake.answer('account_is_unlocked', () => false);
  fake.answer('snippets_sync_setup', () => {
    status.state = 'idle';
    return null;
  });
  return status;
}

const called = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);
const heading = () => document.querySelector('[role=dialog] h2')?.textContent ?? null;
const banner = () => document.querySelector('.error-banner__text')?.textContent ?? null;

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

describe('the snippets sync panel', () => {
  it('sets up with one click on an account with keys but no snippets vault, without any dialog', async () => {
    program({ hasKeys: true, hasSnippetsVault: false });
    show(TextSnippetsPage);
    await vi.waitFor(() => expect(text()).toContain('Sync-Konto ist eingerichtet (vom Wörterbuch).'));
    await new Promise((r) => setTimeout(r, 20));
    expect(heading()).toBeNull();
    expect(sessionStorage.getItem(OFFER_KEY)).toBeNull();
    click('Textbausteine-Sync');
    await vi.waitFor(() => expect(text()).toContain('Sync aktiv'));
    expect(called('snippets_sync_setup')).toEqual([{ cmd: 'snippets_sync_setup', args: {} }]);
    expect(called('list_text_snippets')).toHaveLength(2);
    expect(heading()).toBeNull();
  });

  // Each row: what the account has, and the page error the refused set-up shows.
  it.each([
    [
      'no keys',
      { hasKeys: false, hasSnippetsVault: false },
      'snippets sync requires dictionary sync to be active first',
      'Aktiviere zuerst den Wörterbuch-Sync. Danach kannst du auch Textbausteine synchronisieren.',
    ],
    [
      'a vault, before the status answered',
      new Promise(() => undefined),
      'client: snippets-vault already exists for this account (409)',
      'Snippets-Sync ist schon eingerichtet. Statt aktivieren bitte „Anmelden auf neuem Gerät".',
    ],
  ])('shows why the set-up was refused on an account with %s', async (_name, account, refusal, shown) => {
    program(account);
    fake.answer('snippets_sync_setup', () => {
      throw new Error(refusal);
    });
    show(TextSnippetsPage);
    await vi.waitFor(() => expect(called('snippets_sync_get_status').length).toBeGreaterThan(0));
    click('Textbausteine-Sync');
    await vi.waitFor(() => expect(banner()).toBe(shown));
    expect(button('Textbausteine-Sync').getAttribute('aria-checked')).toBe('false');
    expect(text()).toContain('Textbausteine nur auf diesem Gerät');
  });

  it('offers the log-in once per run for an existing vault, after trying the silent log-in', async () => {
    program({ hasKeys: true, hasSnippetsVault: true });
    show(TextSnippetsPage);
    await vi.waitFor(() => expect(heading()).toBe('Auf diesem Gerät anmelden'));
    expect(called('account_is_unlocked')).toHaveLength(1);
    expect(text()).toContain('Auf diesem Gerät anmelden, um die Textbausteine auch hier zu nutzen.');
    expect(button('Anmelden').disabled).toBe(true);
    fake.answer('snippets_sync_login', () => {
      throw new Error('client: crypto: AES-GCM operation failed (auth-tag mismatch or wrong key)');
    });
    type(document.querySelector<HTMLInputElement>('input[type=password]')!, 'falsch');
    click('Anmelden');
    await vi.waitFor(() => expect(document.querySelector('[role=dialog] [role=alert]')?.textContent).toContain('Passwort scheint nicht zu passen.'));
    click('Abbrechen');
    leave();
    show(TextSnippetsPage);
    await vi.waitFor(() => expect(called('snippets_account_status')).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 20));
    expect(heading()).toBeNull();
  });

  it('switches off after asking; a failure is not shown', async () => {
    program({ hasKeys: true, hasSnippetsVault: true }, 'idle');
    fake.answer('snippets_sync_disconnect_local', () => {
      throw new Error('weg');
    });
    show(TextSnippetsPage);
    await vi.waitFor(() => expect(text()).toContain('Sync aktiv'));
    click('Textbausteine-Sync');
    expect(heading()).toBe('Sync deaktivieren?');
    click('Deaktivieren');
    await vi.waitFor(() => expect(called('snippets_sync_disconnect_local')).toHaveLength(1));
    expect(banner()).toBeNull();
  });
});
