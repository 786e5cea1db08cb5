// The audio page against the fake shell: the banner and the choice list for the device list it is
// given, a stored device that is not connected, storing a choice (and a refused one), and the live
// level meter driven by the program's events.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MicInfo } from '../../src/lib/records';
import { pipelineStateEvent } from '../fixtures/events';
import { fake } from './fake-shell';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));
const { default: AudioPage } = await import('../../src/lib/audio/AudioPage.svelte');

const TWO: MicInfo[] = [
  { name: 'USB-Mikrofon', is_default: false },
  { name: 'Headset', is_default: true },
];

let app: ReturnType<typeof mount>;
let target: HTMLElement;
let stored: string | null;
let stores: unknown[];

const text = (selector: string) => target.querySelector(selector)?.textContent?.replace(/\s+/g, ' ').trim() ?? null;
const select = () => target.querySelector('select')!;
const options = () => [...select().options].map((o) => [o.value, o.textContent]);
const bars = () =>
  [...target.querySelectorAll<HTMLElement>('.meter__row--up .meter__bar')].map((bar) => parseFloat(bar.style.height));

function open(microphones: MicInfo[], storedName: string | null = null) {
  stored = storedName;
  app = mount(AudioPage, { target, props: { microphones } });
  flushSync();
}

function choose(value: string) {
  select().value = value;
  select().dispatchEvent(new Event('change', { bubbles: true }));
  flushSync();
}

beforeEach(() => {
  fake.reset();
  stores = [];
  fake.answer('get_selected_mic', () => stored);
  fake.answer('set_selected_mic', ({ name }) => {
    stores.push(name);
    return null;
  });
  target = document.createElement('div');
  document.body.append(target);
});

afterEach(() => {
  unmount(app);
  target.remove();
  vi.restoreAllMocks();
});

describe('the audio page', () => {
  it('offers the default device first and names the second device as the default', async () => {
    open(TWO);
    await vi.waitFor(() => expect(fake.calls.some((c) => c.cmd === 'get_selected_mic')).toBe(true));
    expect(options()).toEqual([
      ['', 'Windows-Standard (Headset)'],
      ['USB-Mikrofon', 'USB-Mikrofon'],
      ['Headset', 'Headset (Windows-Standard)'],
    ]);
    expect(text('.audio__banner')).toBe('Mikrofon bereit kestavion nimmt mit Headset auf. bereit');
    expect(text('.field__hint')).toContain('kestavion nutzt automatisch das Windows-Standard-Mikrofon.');
    expect(text('.meter__readout')).toBe('Halte deinen Diktier-Hotkey und sprich, die Pegel-Anzeige tanzt mit.');
  });

  it('says when there is no microphone', () => {
    open([]);
    expect(text('.audio__banner')).toBe(
      'Kein Mikrofon erkannt Schließ dein Eingabegerät an oder aktivier es in Windows. Klick dann auf Aktualisieren. nicht bereit',
    );
    expect(options()).toEqual([['', 'Windows-Standard (-)']]);
    expect(text('.meter__readout')).toBe('Kein Mikrofon, Pegel nicht verfügbar.');
  });

  it('names a stored device that is not connected and records with the default meanwhile', async () => {
    open(TWO, 'Studio <Mic>');
    await vi.waitFor(() => expect(text('.audio__note')).not.toBeNull());
    expect(text('.audio__note')).toBe(
      'Das gespeicherte Gerät Studio <Mic> ist aktuell nicht verbunden. kestavion fällt automatisch auf den Windows-Standard zurück, bis es wieder verfügbar ist.',
    );
    expect(text('[data-testid=recording-device]')).toBe('Headset');
    expect(text('.field__hint')).toBe('kestavion nutzt dieses Gerät fest. Bei „Windows-Standard“ folgt die App dem System.');
  });

  it('stores a choice, null for the default, and ignores a choice while one is stored', async () => {
    let release = () => undefined as void;
    fake.answer('set_selected_mic', ({ name }) => {
      stores.push(name);
      return new Promise((resolve) => (release = () => resolve(null)));
    });
    open(TWO);
    choose('USB-Mikrofon');
    expect(text('[data-testid=recording-device]')).toBe('USB-Mikrofon');
    expect(select().disabled).toBe(true);
    choose('Headset');
    expect(text('[data-testid=recording-device]')).toBe('USB-Mikrofon');
    release();
    await vi.waitFor(() => expect(select().disabled).toBe(false));
    choose('');
    await vi.waitFor(() => expect(stores).toEqual(['USB-Mikrofon', null]));
  });

  it('goes back to the previous choice and says why when storing fails', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => undefined);
    fake.answer('set_selected_mic', () => {
      throw new Error('Konfiguration schreiben fehlgeschlagen: Read-only file system');
    });
    open(TWO, 'Headset');
    await vi.waitFor(() => expect(select().value).toBe('Headset'));
    choose('USB-Mikrofon');
    await vi.waitFor(() =>
      expect(alert).toHaveBeenCalledWith(
        'Mikrofon konnte nicht gesetzt werden: Konfiguration schreiben fehlgeschlagen: Read-only file system',
      ),
    );
    expect(select().value).toBe('Headset');
    expect(text('[data-testid=recording-device]')).toBe('Headset');
  });

  it('shows the level while recording and clears it at the next state', () => {
    open(TWO);
    fake.emit('pipeline-state', pipelineStateEvent('recording'));
    for (const level of [0.01, 0.1, null, 1.5]) fake.emit('audio-level', { level });
    flushSync();
    expect(text('.section-label')).not.toBeNull();
    expect(target.textContent).toContain('Aufnahme');
    expect(bars().slice(-4)).toEqual([6.8, 20.4, 2, 34]);
    expect(bars().slice(0, 44).every((h) => h === 2)).toBe(true);
    expect(text('[data-testid=level-value]')).toBe('100%');
    // The raw level held decides the colour: 1.5 counts as 1, above 0.85.
    expect(target.querySelector('.meter__value--err')).not.toBeNull();

    fake.emit('pipeline-state', pipelineStateEvent('transcribing'));
    flushSync();
    expect(bars().every((h) => h === 2)).toBe(true);
    expect(text('.meter__readout')).toBe('Halte deinen Diktier-Hotkey und sprich, die Pegel-Anzeige tanzt mit.');
    expect(target.textContent).toContain('Hotkey halten, um zu testen');
  });
});
