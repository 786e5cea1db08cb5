// The login screen's and the first-run wizard's own rules in jsdom, with the program faked: what a
// failing step after the login does, the hotkey test, the sync step's variants and the finish.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import LoginScreen from '../../src/lib/login/LoginScreen.svelte';
import OnboardingWizard from '../../src/lib/onboarding/OnboardingWizard.svelte';
import { fake } from './fake-shell';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));

let screen: ReturnType<typeof mount> | null = null;
let warnings: unknown[][] = [];

const text = () => document.body.textContent ?? '';
const buttonNamed = (name: string) =>
  [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name) ?? null;
const click = (name: string) => {
  const b = buttonNamed(name);
  if (!b) throw new Error(`no button ${name}`);
  b.click();
  flushSync();
};
const type = (input: HTMLInputElement, value: string) => {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
};

beforeEach(() => {
  fake.reset();
  warnings = [];
  document.head.innerHTML = '<meta name="kv-api-base" content="http://127.0.0.1:9">';
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation((...args) => void warnings.push(args));
});

afterEach(() => {
  if (screen) unmount(screen);
  screen = null;
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('LoginScreen after the server gave a key', () => {
  async function logIn(setup: () => void) {
    vi.stubGlobal('fetch', async () => new Response('{"apiKey":"kv_neu"}', { status: 200 }));
    fake.answer('set_kestavion_api_key', () => null);
    fake.answer('refresh_voxtral', () => null);
    fake.answer('sync_login', () => null);
    setup();
    const loggedIn = vi.fn();
    screen = mount(LoginScreen, { target: document.body, props: { onLoggedIn: loggedIn } });
    const [email, password] = [...document.querySelectorAll('input')];
    type(email, 'ada@beispiel.de');
    type(password, 'geheim');
    document.querySelector('form')!.requestSubmit();
    await vi.waitFor(() =>
      expect(loggedIn.mock.calls.length > 0 || text().includes('Keine Verbindung zum Kestavion-Server')).toBe(true),
    );
    flushSync();
    return loggedIn;
  }

  const failing = (cmd: string, error: string) => () =>
    fake.answer(cmd, () => {
      throw new Error(error);
    });

  // Each row: what fails, whether the login goes on, and whether a warning is logged.
  it.each<[string, () => void, boolean, boolean]>([
    ['nothing', () => undefined, true, false],
    ['an account without a vault', failing('sync_login', 'client: sync not configured (404)'), true, false],
    ['the vault login otherwise', failing('sync_login', 'client: network: down'), true, true],
    ['the speech client', failing('refresh_voxtral', 'kaputt'), true, true],
    // A key that cannot be stored is no login.
    ['storing the key', failing('set_kestavion_api_key', 'Secret Service fehlt'), false, false],
  ])('%s failing', async (_name, setup, goesOn, warned) => {
    const loggedIn = await logIn(setup);
    expect(loggedIn).toHaveBeenCalledTimes(goesOn ? 1 : 0);
    expect(warnings.length > 0).toBe(warned);
    if (goesOn) {
      expect(fake.calls.map((c) => c.cmd)).toEqual(['set_kestavion_api_key', 'refresh_voxtral', 'sync_login']);
      expect(fake.calls[0].args).toEqual({ key: 'kv_neu' });
      expect(fake.calls[2].args).toEqual({ loginPassword: 'geheim' });
    } else {
      expect(text()).toContain('Keine Verbindung zum Kestavion-Server. Prüf deine Internet-Verbindung.');
    }
    // The waiting layer is gone in every case.
    expect(text()).not.toContain('Wörterbuch wird geladen...');
  });
});

describe('OnboardingWizard', () => {
  function start({ registered = true, sync = 'disabled', personas = true } = {}) {
    fake.answer('list_personas', () =>
      personas
        ? [{ id: 'roh', name: 'Roh', description: 'Wörtlich', rewrite_enabled: false, rewrite_provider: 'noop', rewrite_model: '' }]
        : [],
    );
    fake.answer('app_info', () => ({
      version: '0.7.2',
      hotkey: 'Ctrl + Shift + Space',
      hotkey_registered: registered,
      hotkey_warning: null,
      stt_model: 'x',
    }));
    fake.answer('sync_get_status', () => ({ state: sync, last_error: null, server_version: null }));
    fake.answer('list_dictionary', () => [{}, {}, {}]);
    fake.answer('set_active_persona', () => null);
    fake.answer('set_onboarding_complete', () => null);
    const complete = vi.fn();
    screen = mount(OnboardingWizard, { target: document.body, props: { onComplete: complete } });
    return complete;
  }
  const recording = () => fake.emit('pipeline-state', { state: 'recording', persona_id: 'standard' });

  it('counts only a recording during the hotkey step', async () => {
    start();
    await vi.waitFor(() => expect(fake.listening('pipeline-state')).toBe(1));
    recording();
    click("Los geht's");
    await vi.waitFor(() => expect(text()).toContain('Umschalt'));
    expect([...document.querySelectorAll('kbd')].map((k) => k.textContent)).toEqual(['Strg', 'Umschalt', 'Space']);
    expect(buttonNamed('Weiter')!.disabled).toBe(true);
    recording();
    flushSync();
    expect(text()).toContain('Hotkey erkannt, alles bereit.');
    expect(buttonNamed('Weiter')!.disabled).toBe(false);
    expect(buttonNamed('Überspringen')).toBeNull();
  });

  it('never blocks on a hotkey that is not registered', async () => {
    start({ registered: false });
    click("Los geht's");
    await vi.waitFor(() => expect(text()).toContain('Der Hotkey ist gerade nicht registriert.'));
    expect(buttonNamed('Weiter')!.disabled).toBe(false);
  });

  it('skips the sync set-up with the box off, and keeps the variant read at the start', async () => {
    start();
    click("Los geht's");
    click('Überspringen');
    await vi.waitFor(() => expect(text()).toContain('Wörterbuch synchronisieren'));
    const box = document.querySelector<HTMLInputElement>('input[type=checkbox]')!;
    box.click();
    flushSync();
    click('Weiter');
    expect(text()).toContain('Welcher Stil passt zu dir?');
    click('Zurück');
    expect(text()).toContain('Wörterbuch synchronisieren');
    expect(fake.calls.filter((c) => c.cmd === 'sync_setup' || c.cmd === 'sync_get_status').map((c) => c.cmd)).toEqual([
      'sync_get_status',
    ]);
  });

  it.each([
    ['offline', '3 Einträge sind jetzt auf diesem Rechner verfügbar.'],
    ['error', '3 Einträge sind jetzt auf diesem Rechner verfügbar.'],
  ])('counts a sync state "%s" as already set up', async (state, shown) => {
    start({ sync: state });
    click("Los geht's");
    click('Überspringen');
    await vi.waitFor(() => expect(text()).toContain('Wörterbuch synchronisiert'));
    expect(text().replace(/\s+/g, ' ')).toContain(shown);
  });

  it('tells why finishing failed and stays; without styles it sends the default one', async () => {
    const complete = start({ personas: false });
    const alert = vi.fn();
    vi.stubGlobal('alert', alert);
    fake.answer('set_onboarding_complete', () => {
      throw new Error('Konfiguration schreiben fehlgeschlagen: voll');
    });
    click("Los geht's");
    click('Überspringen');
    click('Überspringen');
    await vi.waitFor(() => expect(text()).toContain('Welcher Stil passt zu dir?'));
    expect(document.querySelectorAll('[role=radio]')).toHaveLength(0);
    click('Fertig, loslegen');
    await vi.waitFor(() => expect(alert).toHaveBeenCalled());
    expect(alert).toHaveBeenCalledWith('Onboarding konnte nicht abgeschlossen werden: Konfiguration schreiben fehlgeschlagen: voll');
    expect(complete).not.toHaveBeenCalled();
    expect(fake.calls.find((c) => c.cmd === 'set_active_persona')?.args).toEqual({ id: 'standard' });
    await vi.waitFor(() => expect(buttonNamed('Fertig, loslegen')!.disabled).toBe(false));
  });
});
