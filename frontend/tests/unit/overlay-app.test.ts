// The overlay page's component against the fake shell: what it draws for the events, its level
// meter, and Escape.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PipelineStateEvent } from '../../src/lib/events';
import { pipelineStateEvent } from '../fixtures/events';
import { fake } from './fake-shell';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));
const { default: OverlayApp } = await import('../../src/lib/overlay/OverlayApp.svelte');

let app: ReturnType<typeof mount>;
let target: HTMLElement;

const state = (state: string, extra: Partial<PipelineStateEvent> = {}) => {
  fake.emit('pipeline-state', pipelineStateEvent(state, extra));
  flushSync();
};
const level = (value: number | null) => {
  fake.emit('audio-level', { level: value });
  flushSync();
};
const pill = () => target.querySelector('[role=status]');
const bars = () => [...target.querySelectorAll<HTMLElement>('.meter__bar')].map((bar) => parseFloat(bar.style.height));

beforeEach(async () => {
  fake.reset();
  target = document.createElement('div');
  document.body.append(target);
  app = mount(OverlayApp, { target });
  await vi.waitFor(() => expect(document.documentElement.dataset.kvBridge).toBe('ready'));
});

afterEach(() => {
  unmount(app);
  target.remove();
});

describe('OverlayApp', () => {
  it('listens to both events, forces the dark theme and ends the subscriptions on unmount', () => {
    expect(document.documentElement.getAttribute('data-kv-theme')).toBe('dark');
    expect([fake.listening('pipeline-state'), fake.listening('audio-level')]).toEqual([1, 1]);
    unmount(app);
    expect([fake.listening('pipeline-state'), fake.listening('audio-level')]).toEqual([0, 0]);
    app = mount(OverlayApp, { target: document.createElement('div') });
  });

  // Each row: the event's state and provider or message, the pill's class and its text.
  it.each([
    ['transcribing', {}, 'pill--transcribing', 'Transkribiere…'],
    ['rewriting', { rewrite_provider: 'noop' }, 'pill--rewriting', 'Bearbeite…'],
    ['rewriting', { rewrite_provider: '' }, 'pill--rewriting', 'Bearbeite…'],
    ['rewriting', { rewrite_provider: 'mistral' }, 'pill--rewriting-cloud', 'Feinschliff…'],
    ['injecting', {}, 'pill--done', 'Fertig'],
    ['error', { error_message: '' }, 'pill--error', 'Fehler'],
    ['error', { error_message: '<b>Kein Netz</b>' }, 'pill--error', '<b>Kein Netz</b>'],
  ])('%s %j shows %s with %j', (name, extra, className, text) => {
    state(name, extra);
    expect(pill()?.classList.contains(className)).toBe(true);
    expect(pill()?.textContent?.trim()).toBe(text);
    // Texts from the program stay text.
    expect(pill()?.querySelector('b')).toBeNull();
  });

  it('renders nothing when idle or for an unknown state', () => {
    state('recording');
    state('idle');
    expect(pill()).toBeNull();
    state('error');
    state('angehalten');
    expect(pill()).toBeNull();
  });

  it('draws the latest 16 levels, oldest left, and starts each recording flat', () => {
    level(0.5);
    state('recording');
    expect(bars()).toEqual(new Array(16).fill(2));
    level(0.01);
    level(null);
    level(-1);
    level(1);
    expect(bars().slice(-4)).toEqual([5.4, 2, 2, 14]);
    for (let i = 0; i < 12; i++) level(0.04);
    expect(bars()[0]).toBe(5.4);
    for (let i = 0; i < 16; i++) level(0.04);
    expect(bars()).toEqual(new Array(16).fill(10.8));
    // A second recording clears the meter again.
    state('recording');
    expect(bars()).toEqual(new Array(16).fill(2));
  });

  it('cancels the dictation on Escape and only logs a refusal', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.answer('cancel_pipeline', () => null);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await vi.waitFor(() => expect(fake.calls).toEqual([{ cmd: 'cancel_pipeline', args: {} }]));
    fake.answer('cancel_pipeline', () => {
      throw new Error('Verbindung zum Programm unterbrochen');
    });
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await vi.waitFor(() => expect(errors).toHaveBeenCalled());
    expect(errors.mock.calls[0][0]).toBe('cancel_pipeline fehlgeschlagen:');
    errors.mockRestore();
  });
});
