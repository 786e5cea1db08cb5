// The frame's gate and shared state in jsdom, with the program faked: which screen shows for each
// answer of the login and onboarding checks, the sidebar, the theme and a lost connection.
import { mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from '../../src/App.svelte';
import { fake } from './fake-shell';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));

let app: ReturnType<typeof mount> | null = null;
let requests: string[] = [];

function program({ key = 'kv_ok' as string | null, onboarding = true as boolean | Error, status = 200 } = {}) {
  fake.answer('get_kestavion_api_key', () => key);
  fake.answer('set_kestavion_api_key', () => null);
  fake.answer('refresh_voxtral', () => null);
  fake.answer('get_onboarding_complete', () => {
    if (onboarding instanceof Error) throw onboarding;
    return onboarding;
  });
  fake.answer('list_personas', () => [
    { id: 'standard', name: 'Standard', description: '', rewrite_enabled: false, rewrite_provider: 'noop', rewrite_model: '' },
    { id: 'roh', name: 'Roh', description: '', rewrite_enabled: false, rewrite_provider: 'noop', rewrite_model: '' },
  ]);
  fake.answer('get_active_persona', () => 'standard');
  fake.answer('list_microphones', () => []);
  fake.answer('app_info', () => ({
    version: '0.7.2',
    hotkey: 'Ctrl + Win',
    hotkey_registered: true,
    hotkey_warning: null,
    stt_model: 'Voxtral Mini (Mistral Cloud)',
  }));
  fake.answer('sync_get_status', () => ({ state: 'disabled', last_error: null, server_version: null }));
  vi.stubGlobal('fetch', async (url: string) => {
    requests.push(url);
    return new Response('{}', { status });
  });
}

const text = () => document.body.textContent ?? '';
const start = () => {
  app = mount(App, { target: document.body });
};

beforeEach(() => {
  fake.reset();
  requests = [];
  document.head.innerHTML = '<meta name="kv-api-base" content="http://127.0.0.1:9">';
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('the gate', () => {
  // Each row: the program and server, and the screen that shows.
  it.each([
    ['no stored key: the login, without a request', { key: null }, 'Schön, dass du da bist', 0],
    ['a refused key: the login, even before a first-run', { onboarding: false, status: 401 }, 'Schön, dass du da bist', 1],
    ['a first run: the wizard', { onboarding: false }, 'Willkommen', 1],
    ['the server fails: the pages with the stored key', { status: 500 }, 'Übersicht', 1],
    ['the onboarding read fails: the pages', { onboarding: new Error('kaputt') }, 'Übersicht', 1],
  ] as const)('%s', async (_name, setup, shown, fetched) => {
    program(setup);
    start();
    await vi.waitFor(() => expect(text()).toContain(shown));
    expect(requests).toHaveLength(fetched);
    if ('status' in setup && setup.status === 401) expect(fake.calls).toContainEqual({ cmd: 'set_kestavion_api_key', args: { key: '' } });
  });

  it('says so when the page cannot reach the program', async () => {
    program();
    fake.setConnection('disconnected');
    start();
    await vi.waitFor(() => expect(text()).toContain('Keine Verbindung zum Programm'));
    expect(document.querySelector('nav')).toBeNull();
  });
});

describe('the main user interface', () => {
  it('shows ten entries, the persona count, the version and switches pages and theme', async () => {
    program();
    start();
    await vi.waitFor(() => expect(document.querySelectorAll('.nav-item')).toHaveLength(10));
    const labels = [...document.querySelectorAll('.nav-item__label')].map((e) => e.textContent);
    expect(labels).toEqual([
      'Übersicht',
      'Presets',
      'Wörterbuch',
      'Textbausteine',
      'Verlauf',
      'Übersetzen',
      'Einstellungen',
      'Konto',
      'Datenschutz',
      'Über',
    ]);
    await vi.waitFor(() => expect(document.querySelector('.nav-item__badge')?.textContent).toBe('2'));
    await vi.waitFor(() => expect(document.querySelector('.sidebar__version')?.textContent).toBe('v0.7.2'));

    const entry = (label: string) =>
      [...document.querySelectorAll<HTMLButtonElement>('.nav-item')].find((e) => e.textContent?.includes(label))!;
    entry('Wörterbuch').click();
    await vi.waitFor(() => expect(document.querySelector('.page-header__title')?.textContent).toBe('Wörterbuch'));
    expect(entry('Wörterbuch').getAttribute('aria-current')).toBe('page');
    // The page already shown stays as it is.
    const page = document.querySelector('.settings-shell');
    entry('Wörterbuch').click();
    await Promise.resolve();
    expect(document.querySelector('.settings-shell')).toBe(page);

    expect(document.documentElement.getAttribute('data-kv-theme')).toBe('dark');
    const themeButton = [...document.querySelectorAll('button')].find((b) => b.textContent?.includes('Dunkel'))!;
    themeButton.click();
    await vi.waitFor(() => expect(document.documentElement.getAttribute('data-kv-theme')).toBe('light'));
    expect(themeButton.textContent).toContain('Hell');
    // The title bar stays dark for its wordmark.
    expect(document.querySelector('.titlebar')?.getAttribute('data-kv-theme')).toBe('dark');
  });
});

describe('the microphone poll', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] }));
  afterEach(() => vi.useRealTimers());

  const asked = () => fake.calls.filter((c) => c.cmd === 'list_microphones').length;
  const shownMic = () => document.querySelector('.hero__mic-name')?.textContent ?? null;

  it('takes the kept list every 3 s until the program announces a change; a failure empties it', async () => {
    program();
    let devices: { name: string; is_default: boolean }[] | Error = [{ name: 'USB-Mikrofon', is_default: true }];
    fake.answer('list_microphones', () => {
      if (devices instanceof Error) throw devices;
      return devices;
    });
    start();
    await vi.waitFor(() => expect(shownMic()).toBe('USB-Mikrofon'));
    // (The load at the start may answer before the subscription holds: the first poll asks again.)
    await vi.advanceTimersByTimeAsync(3000);
    const first = asked();
    await vi.advanceTimersByTimeAsync(9000);
    expect(asked()).toBe(first);

    devices = [{ name: 'Headset', is_default: true }];
    fake.emit('microphones-changed', null);
    await vi.advanceTimersByTimeAsync(3000);
    expect(asked()).toBe(first + 1);
    await vi.waitFor(() => expect(shownMic()).toBe('Headset'));

    // The window's focus asks anew; a failed answer empties the list until a poll succeeds.
    devices = new Error('Enumeration fehlgeschlagen: weg');
    window.dispatchEvent(new Event('focus'));
    await vi.waitFor(() => expect(shownMic()).toBeNull());
    expect(console.error).toHaveBeenCalledWith('list_microphones fehlgeschlagen:', expect.any(Error));
    devices = [{ name: 'Headset', is_default: true }];
    await vi.advanceTimersByTimeAsync(3000);
    await vi.waitFor(() => expect(shownMic()).toBe('Headset'));
    expect(asked()).toBe(first + 3);
  });
});
