// The presets and translator pages against the fake shell: the cards and the automatic style
// switch (stored on its own, so a fallback chosen meanwhile stays), one activation at a time, the
// server banner; the translation switch, the language boxes and a refused store.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PersonaSummary } from '../../src/lib/records';
import { APP_STYLES } from '../fixtures/settings';
import { fake } from './fake-shell';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));
const { default: PersonasPage } = await import('../../src/lib/pages/PersonasPage.svelte');
const { default: TranslatePage } = await import('../../src/lib/pages/TranslatePage.svelte');

const persona = (id: string, name: string, rewrite: boolean): PersonaSummary => ({
  id,
  name,
  description: `Beschreibung von ${name}`,
  rewrite_enabled: rewrite,
  rewrite_provider: rewrite ? 'mistral' : 'noop',
  rewrite_model: rewrite ? 'mistral-small-latest' : '',
});

const PERSONAS = [
  persona('eigener-stil', 'Eigener <Stil>', true),
  persona('email-de', 'E-Mail', true),
  persona('standard', 'Standard', true),
  persona('roh', 'Roh', false),
  persona('social-media', 'Social Media', true),
];

let app: ReturnType<typeof mount>;
let target: HTMLElement;

const text = (selector: string) => target.querySelector(selector)?.textContent?.replace(/\s+/g, ' ').trim() ?? null;
const cards = () => [...target.querySelectorAll<HTMLButtonElement>('.preset')];
const cardTexts = () => cards().map((c) => c.querySelector('.preset__head')!.textContent!.replace(/\s+/g, ' ').trim());
const switchOf = () => target.querySelector<HTMLButtonElement>('[role=switch]')!;

beforeEach(() => {
  fake.reset();
  target = document.createElement('div');
  document.body.append(target);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  unmount(app);
  target.remove();
  vi.restoreAllMocks();
});

describe('the presets page', () => {
  let active: string;
  let setActive: ReturnType<typeof vi.fn>;
  let refresh: ReturnType<typeof vi.fn>;

  function open(ready: boolean | Error = true) {
    active = 'standard';
    fake.answer('voxtral_status', () => {
      if (ready instanceof Error) throw ready;
      return { ready, model: 'voxtral-mini-latest' };
    });
    let stored = { ...APP_STYLES };
    fake.answer('get_app_styles', () => stored);
    fake.answer('set_auto_detect', ({ enabled }) => (stored = { ...stored, auto_detect: enabled as boolean }));
    refresh = vi.fn();
    setActive = vi.fn();
    app = mount(PersonasPage, {
      target,
      props: { personas: PERSONAS, activePersonaId: active, onSetActive: setActive, onRefresh: refresh },
    });
    flushSync();
  }

  it('reloads the list and shows the cards in preset order, the active one marked', async () => {
    open();
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(cardTexts()).toEqual(['Roh', 'Standard KI aktiv', 'Social Media KI', 'E-Mail KI', 'Eigener <Stil> KI']);
    expect(cards()[4].querySelector('.preset__description')!.textContent).toBe('Beschreibung von Eigener <Stil>');
    // The icon of an id outside the built-ins is the check mark, as the standard style's.
    expect(cards()[4].querySelector('svg')!.innerHTML).toBe(cards()[1].querySelector('svg')!.innerHTML);
    await vi.waitFor(() => expect(switchOf()).not.toBeNull());
    expect(text('[role=alert]')).toBeNull();
  });

  it.each([
    ['not ready', false],
    ['a failing status', new Error('weg')],
  ])('warns once when the server is %s', async (_name, ready) => {
    open(ready);
    await vi.waitFor(() => expect(target.querySelectorAll('[role=alert]')).toHaveLength(1));
    expect(text('[role=alert]')).toBe(
      'Für KI-Politur muss der Kestavion-Server erreichbar sein. Prüf deine Internet-Verbindung oder melde dich unter Konto neu an.',
    );
  });

  it('stores only the automatic choice and shows the hint for each state', async () => {
    open();
    await vi.waitFor(() => expect(switchOf()?.getAttribute('aria-checked')).toBe('true'));
    expect(text('.presets__auto-hint')).toBe(
      'Kestavion wechselt den Stil passend zur aktiven App. Der unten gewählte Stil dient als Fallback.',
    );
    switchOf().click();
    await vi.waitFor(() => expect(switchOf().getAttribute('aria-checked')).toBe('false'));
    expect(text('.presets__auto-hint')).toBe('Der unten gewählte Stil gilt überall, egal welche App offen ist.');
    switchOf().click();
    await vi.waitFor(() => expect(switchOf().getAttribute('aria-checked')).toBe('true'));
    expect(fake.calls.filter((c) => c.cmd.startsWith('set_')).map((c) => c.args)).toEqual([{ enabled: false }, { enabled: true }]);
  });

  it('keeps the switch where it was when storing fails', async () => {
    open();
    await vi.waitFor(() => expect(switchOf()).not.toBeNull());
    fake.answer('set_auto_detect', () => {
      throw new Error('Konfiguration schreiben fehlgeschlagen: voll');
    });
    switchOf().click();
    await vi.waitFor(() => expect(console.error).toHaveBeenCalledWith('set_auto_detect fehlgeschlagen:', expect.any(Error)));
    flushSync();
    expect(switchOf().getAttribute('aria-checked')).toBe('true');
  });

  it('activates one card at a time and ignores the active one', async () => {
    open();
    let finish = () => undefined as void;
    setActive.mockImplementation(() => new Promise<void>((resolve) => (finish = resolve)));
    cards()[1].click();
    expect(setActive).not.toHaveBeenCalled();
    cards()[0].click();
    flushSync();
    expect(cards().map((c) => c.disabled)).toEqual([false, true, true, true, true]);
    expect(cards()[0].classList.contains('preset--switching')).toBe(true);
    cards()[3].click();
    expect(setActive.mock.calls).toEqual([['roh']]);
    finish();
    await vi.waitFor(() => expect(cards().every((c) => !c.disabled)).toBe(true));
  });
});

describe('the translator page', () => {
  const LANGUAGES = [
    { code: 'auto', label: 'Automatisch erkennen', can_target: false },
    { code: 'de', label: 'Deutsch', can_target: true },
    { code: 'en', label: 'Englisch', can_target: true },
    { code: 'fr', label: 'Französisch', can_target: true },
  ];
  let stored: { enabled: boolean; source: string; target: string };

  function open(record = { enabled: false, source: 'auto', target: 'de' }) {
    stored = record;
    fake.answer('list_translate_languages', () => LANGUAGES);
    fake.answer('get_translate_config', () => stored);
    fake.answer('set_translate_config', ({ translate }) => {
      const next = translate as typeof stored;
      if (next.source === next.target) throw new Error('Quell- und Zielsprache duerfen nicht identisch sein.');
      return (stored = { ...next });
    });
    app = mount(TranslatePage, { target });
    flushSync();
  }

  const box = (label: string) => target.querySelector<HTMLSelectElement>(`select[aria-label=${label}]`)!;
  function choose(label: string, value: string) {
    box(label).value = value;
    box(label).dispatchEvent(new Event('change', { bubbles: true }));
  }

  it('waits for the record, then offers every language as source and no "auto" as target', async () => {
    let answer = (_: unknown) => undefined as void;
    fake.answer('list_translate_languages', () => LANGUAGES);
    fake.answer('get_translate_config', () => new Promise((resolve) => (answer = resolve)));
    app = mount(TranslatePage, { target });
    flushSync();
    expect(text('.settings-shell__body')).toBe('Lade Einstellungen …');
    answer({ enabled: false, source: 'auto', target: 'de' });
    await vi.waitFor(() => expect(box('Quellsprache')).not.toBeNull());
    expect([...box('Quellsprache').options].map((o) => o.value)).toEqual(['auto', 'de', 'en', 'fr']);
    expect([...box('Zielsprache').options].map((o) => o.value)).toEqual(['de', 'en', 'fr']);
    expect(text('[data-testid=translate-status]')).toBe('Hotkey-Diktate laufen über den normalen Preset-Stil.');
  });

  it('switches on and changes languages, each change sending the whole record', async () => {
    open();
    await vi.waitFor(() => expect(switchOf()).not.toBeNull());
    switchOf().click();
    await vi.waitFor(() => expect(text('[data-testid=translate-status]')).toBe('Nächstes Diktat wird übersetzt: Automatisch erkennen → Deutsch'));
    expect(text('.translate__hero .pill')).toBe('läuft');
    choose('Zielsprache', 'en');
    await vi.waitFor(() => expect(text('[data-testid=translate-status]')).toBe('Nächstes Diktat wird übersetzt: Automatisch erkennen → Englisch'));
    expect(fake.calls.filter((c) => c.cmd === 'set_translate_config').map((c) => c.args.translate)).toEqual([
      { enabled: true, source: 'auto', target: 'de' },
      { enabled: true, source: 'auto', target: 'en' },
    ]);
  });

  it('shows the refusal, keeps the stored record and draws the boxes from it', async () => {
    open({ enabled: true, source: 'en', target: 'de' });
    await vi.waitFor(() => expect(box('Quellsprache')?.value).toBe('en'));
    choose('Quellsprache', 'de');
    await vi.waitFor(() => expect(text('[role=alert]')).toBe('Quell- und Zielsprache duerfen nicht identisch sein.'));
    expect(box('Quellsprache').value).toBe('en');
    expect(stored).toEqual({ enabled: true, source: 'en', target: 'de' });
    expect(text('[data-testid=translate-status]')).toBe('Nächstes Diktat wird übersetzt: Englisch → Deutsch');
    // The next change clears the banner.
    choose('Zielsprache', 'fr');
    await vi.waitFor(() => expect(text('[role=alert]')).toBeNull());
  });

  it('names a language missing from the list by its code', async () => {
    open({ enabled: true, source: 'xx', target: 'de' });
    await vi.waitFor(() => expect(text('[data-testid=translate-status]')).toBe('Nächstes Diktat wird übersetzt: xx → Deutsch'));
  });
});
