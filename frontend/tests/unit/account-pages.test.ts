// The account, privacy and about pages in jsdom, with the program faked and the account server
// stubbed: each outcome of the account query, the consent before the cloud statistics, the
// documents, and the about page's version and manual update check.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import AboutPage from '../../src/lib/pages/AboutPage.svelte';
import KontoPage from '../../src/lib/pages/KontoPage.svelte';
import PrivacyPage from '../../src/lib/pages/PrivacyPage.svelte';
import { checkForUpdatesGlobal, updateState } from '../../src/lib/update/updateStore.svelte';
import { fake } from './fake-shell';
import { button, click, hasButton, leave, show, text } from './page-harness';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));

const API = 'http://127.0.0.1:9';
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

function serve(answer: () => Response | Promise<Response>) {
  const requests: { url: string; init: RequestInit }[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    requests.push({ url, init });
    return answer();
  });
  return requests;
}

beforeEach(() => {
  fake.reset();
  document.head.innerHTML =
    `<meta name="kv-api-base" content="${API}">` +
    '<meta name="kv-portal-url" content="https://portal.kestavion.example">' +
    '<meta name="kv-website-url" content="https://www.kestavion.example">';
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  updateState.status = { kind: 'idle' };
});

afterEach(() => {
  leave();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const user = (emailVerified: boolean) => ({
  user: { name: 'Ada Beispiel', email: 'ada@beispiel.de', emailVerified, createdAt: '2026-01-02' },
});

describe('the account page', () => {
  // Each row: the stored key, the server's answer, and the message shown instead of the account.
  it.each([
    ['no stored key', null, null, 'Kein Konto verbunden. Bitte neu starten und anmelden.'],
    ['an empty key', '', null, 'Kein Konto verbunden. Bitte neu starten und anmelden.'],
    ['a server error', 'kv_1', () => json({ error: 'x' }, 500), 'Server-Fehler (500). Versuch es gleich nochmal.'],
    ['no connection', 'kv_1', () => Promise.reject(new TypeError('Failed to fetch')), 'Keine Verbindung zum Konto-Server.'],
    ['an answer that is not JSON', 'kv_1', () => new Response('<html>'), 'Keine Verbindung zum Konto-Server.'],
    ['JSON without a user', 'kv_1', () => json({ ok: true }), 'Keine Verbindung zum Konto-Server.'],
  ])('with %s shows only its message', async (_name, key, answer, message) => {
    fake.answer('get_kestavion_api_key', () => key);
    const requests = serve(answer ?? (() => json({})));
    show(KontoPage);
    await vi.waitFor(() => expect(document.querySelector('.konto__message')?.textContent?.trim()).toBe(message));
    expect(hasButton('Abmelden')).toBe(false);
    expect(requests).toHaveLength(answer ? 1 : 0);
    // Only a revoked key is cleared.
    expect(fake.calls.map((c) => c.cmd)).toEqual(['get_kestavion_api_key']);
  });

  it('asks with the key and shows the account; an unconfirmed address gets its pill', async () => {
    fake.answer('get_kestavion_api_key', () => 'kv_1');
    const requests = serve(() => json(user(false)));
    show(KontoPage);
    await vi.waitFor(() => expect(text()).toContain('Ada Beispiel'));
    expect(requests[0].url).toBe(`${API}/account/me`);
    expect(requests[0].init.headers).toEqual({ Authorization: 'Bearer kv_1' });
    expect(text()).toContain('nicht bestätigt');
    leave();
    serve(() => json(user(true)));
    show(KontoPage);
    await vi.waitFor(() => expect(text()).toContain('ada@beispiel.de'));
    expect(text()).not.toContain('nicht bestätigt');
  });

  it('clears a key the server revoked, even when clearing fails, and says so', async () => {
    fake.answer('get_kestavion_api_key', () => 'kv_alt');
    fake.answer('set_kestavion_api_key', () => {
      throw new Error('Schlüsselbund gesperrt');
    });
    serve(() => json({ error: 'unauthorized' }, 401));
    vi.useFakeTimers({ toFake: ['setTimeout'] });
    try {
      show(KontoPage);
      await vi.waitFor(() =>
        expect(text()).toContain('Diese Anmeldung ist nicht mehr gültig. Du wirst zum Login geleitet.'),
      );
      expect(fake.calls.at(-1)).toEqual({ cmd: 'set_kestavion_api_key', args: { key: '' } });
      expect(vi.getTimerCount()).toBe(1);
    } finally {
      vi.clearAllTimers();
      vi.useRealTimers();
    }
  });

  it('signs out only after the question; a failure is shown', async () => {
    fake.answer('get_kestavion_api_key', () => 'kv_1');
    fake.answer('set_kestavion_api_key', () => {
      throw new Error('Schlüsselbund gesperrt');
    });
    serve(() => json(user(true)));
    show(KontoPage);
    await vi.waitFor(() => expect(hasButton('Abmelden')).toBe(true));
    click('Abmelden');
    expect(document.querySelector('[role=dialog] h2')?.textContent).toBe('Wirklich abmelden?');
    click('Bleiben');
    expect(fake.calls.filter((c) => c.cmd === 'set_kestavion_api_key')).toHaveLength(0);
    click('Abmelden');
    [...document.querySelectorAll<HTMLButtonElement>('[role=dialog] button')].at(-1)!.click();
    await vi.waitFor(() => expect(text()).toContain('Abmelden fehlgeschlagen: Schlüsselbund gesperrt'));
  });
});

describe('the privacy page', () => {
  const cloudSwitch = () => button('Cloud-Statistik (Web-Dashboard)');
  const writes = () => fake.calls.filter((c) => c.cmd === 'set_usage_cloud_sync').map((c) => c.args.enabled);

  it('asks before switching the cloud statistics on, and not before switching them off', async () => {
    let stored = false;
    fake.answer('get_usage_cloud_sync', () => stored);
    fake.answer('set_usage_cloud_sync', ({ enabled }) => {
      stored = enabled as boolean;
      return null;
    });
    show(PrivacyPage);
    await vi.waitFor(() => expect(fake.calls).toHaveLength(1));
    click('Cloud-Statistik (Web-Dashboard)');
    expect(document.querySelector('[role=dialog] p')?.textContent).toBe(
      'Kestavion sendet ab jetzt nach jedem Diktat die Sekunden-Summe an deinen Account auf kestavion.example. Damit siehst du deine Tageszahlen auch im Web-Dashboard. Übertragen wird ausschliesslich die Sekunden-Summe pro Tag, kein Text, keine Wörter, kein Audio. Du kannst die Funktion jederzeit wieder abschalten.',
    );
    click('Abbrechen');
    expect(cloudSwitch().getAttribute('aria-checked')).toBe('false');
    expect(writes()).toEqual([]);
    click('Cloud-Statistik (Web-Dashboard)');
    click('Aktivieren');
    await vi.waitFor(() => expect(cloudSwitch().getAttribute('aria-checked')).toBe('true'));
    click('Cloud-Statistik (Web-Dashboard)');
    expect(document.querySelector('[role=dialog]')).toBeNull();
    await vi.waitFor(() => expect(writes()).toEqual([true, false]));
    expect(cloudSwitch().getAttribute('aria-checked')).toBe('false');
  });

  it('puts the switch back and says why when the change fails', async () => {
    fake.answer('get_usage_cloud_sync', () => false);
    fake.answer('set_usage_cloud_sync', () => {
      throw new Error('Einstellungen speichern: voll');
    });
    show(PrivacyPage);
    click('Cloud-Statistik (Web-Dashboard)');
    click('Aktivieren');
    await vi.waitFor(() =>
      expect(text()).toContain('Cloud-Statistik konnte nicht umgeschaltet werden: Einstellungen speichern: voll'),
    );
    expect(cloudSwitch().getAttribute('aria-checked')).toBe('false');
  });

  it('opens the two documents from their tab', async () => {
    fake.answer('get_usage_cloud_sync', () => {
      throw new Error('kaputt');
    });
    show(PrivacyPage);
    expect(button('Einstellungen').getAttribute('aria-selected')).toBe('true');
    click('Dokumente');
    expect(button('Dokumente').getAttribute('aria-selected')).toBe('true');
    click('Datenschutzerklärung öffnen');
    click('AVV im Kundenbereich');
    await vi.waitFor(() => expect(fake.shellCalls).toHaveLength(2));
    expect(fake.shellCalls.map((c) => c.args.url)).toEqual([
      'https://www.kestavion.example/datenschutz',
      'https://portal.kestavion.example/datenschutz',
    ]);
  });
});

describe('the about page', () => {
  const appInfo = { version: '0.7.2', hotkey: 'Ctrl + Win', hotkey_registered: true, hotkey_warning: null, stt_model: 'x' };

  it('shows "v-" until the version arrived, and the manual check says when nothing is newer', async () => {
    fake.answerShell('updater', 'check', () => null);
    show(AboutPage, { appInfo: null });
    expect(document.querySelector('.about-card__version')?.textContent).toBe('v-');
    // The frame's quiet check shows nothing here.
    await checkForUpdatesGlobal({ quiet: true });
    expect(text()).not.toContain('Du bist auf dem neuesten Stand');
    click('Auf Updates prüfen');
    await vi.waitFor(() => expect(text()).toContain('Du bist auf dem neuesten Stand'));
    leave();
    show(AboutPage, { appInfo });
    expect(document.querySelector('.about-card__version')?.textContent).toBe('v0.7.2');
  });

  it.each([
    ['an update', () => ({ version: '0.8.0', current_version: '0.7.2', body: '', handle: 'h' }), 'Update verfügbar: 0.8.0'],
    [
      'a failure',
      () => {
        throw new Error('Update-Prüfung fehlgeschlagen: 503');
      },
      'Update-Prüfung fehlgeschlagen: 503',
    ],
  ])('shows %s beside the button', async (_name, answer, shown) => {
    fake.answerShell('updater', 'check', answer);
    show(AboutPage, { appInfo });
    click('Auf Updates prüfen');
    await vi.waitFor(() => expect(document.querySelector('.about-card__update-state')?.textContent?.trim()).toBe(shown));
  });

  it('labels the button while checking and installing', () => {
    updateState.status = { kind: 'checking' };
    show(AboutPage, { appInfo });
    expect(button('Suche Updates …').disabled).toBe(true);
    leave();
    updateState.status = { kind: 'downloading', version: '0.8.0', progress: null };
    show(AboutPage, { appInfo });
    expect(button('Installiere …').disabled).toBe(true);
  });

  it('opens the support mail with its subject through the opener', async () => {
    show(AboutPage, { appInfo });
    document.querySelector<HTMLAnchorElement>('a.support')!.click();
    await vi.waitFor(() =>
      expect(fake.shellCalls).toEqual([
        { group: 'opener', cmd: 'open_url', args: { url: 'mailto:hilfe@kestavion.example?subject=Kestavion%20Feedback' } },
      ]),
    );
  });
});
