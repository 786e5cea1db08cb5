// The history page in jsdom with the program faked: the reload after a dictation, the switch with
// its confirmation, the limit, deleting all, and copying with its feedback.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HistoryEntry } from '../../src/lib/history/history';
import HistoryPage from '../../src/lib/pages/HistoryPage.svelte';
import { fake } from './fake-shell';
import { pipelineStateEvent } from '../fixtures/events';
import { button, click, leave, show, text } from './page-harness';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));

const entry = (raw_text: string, rewritten_text = ''): HistoryEntry => ({
  timestamp_ms: Date.now() - 30_000,
  profile_id: 'standard',
  profile_name: 'Standard',
  raw_text,
  rewritten_text,
  audio_duration_s: 2.25,
});

function program(view: { enabled: boolean; max_entries: number; entries: HistoryEntry[] }) {
  fake.answer('list_history', () => ({ ...view, entries: [...view.entries], path: '/daten/history.jsonl' }));
  fake.answer('set_history_enabled', ({ enabled }) => {
    view.enabled = enabled as boolean;
    return { enabled: view.enabled, max_entries: view.max_entries };
  });
  fake.answer('set_history_max_entries', ({ maxEntries }) => {
    view.max_entries = maxEntries as number;
    view.entries = view.entries.slice(0, view.max_entries);
    return { enabled: view.enabled, max_entries: view.max_entries };
  });
  fake.answer('clear_history', () => {
    view.entries = [];
    return null;
  });
  return view;
}

const loads = () => fake.calls.filter((c) => c.cmd === 'list_history').length;
const state = (s: string) => fake.emit('pipeline-state', pipelineStateEvent(s));

beforeEach(() => {
  fake.reset();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  leave();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('the history page', () => {
  it('reloads once a dictation that passed a working state is idle again, errors included', async () => {
    const view = program({ enabled: true, max_entries: 100, entries: [] });
    show(HistoryPage);
    await vi.waitFor(() => expect(text()).toContain('Noch keine Einträge. Sobald du diktierst, erscheint es hier.'));
    await vi.waitFor(() => expect(fake.listening('pipeline-state')).toBe(1));
    // No working state: nothing to reload.
    state('recording');
    state('idle');
    await new Promise((r) => setTimeout(r, 200));
    expect(loads()).toBe(1);

    view.entries = [entry('Hallo Welt')];
    state('recording');
    state('transcribing');
    state('error');
    state('idle');
    await vi.waitFor(() => expect(text()).toContain('Hallo Welt'));
    expect(loads()).toBe(2);
    expect(document.querySelector('.history-bar__label')?.textContent).toBe('Verlauf aktiv');
    expect(document.querySelector('.history-bar__count')?.textContent).toBe('· 1 Eintrag');
    expect(text()).toContain('Transkript');
    expect(text()).not.toContain('Rohtranskript');
    expect(text()).toContain('2.3 s');
  });

  it('asks before turning history on, and not before turning it off', async () => {
    program({ enabled: false, max_entries: 100, entries: [entry('alt')] });
    show(HistoryPage);
    await vi.waitFor(() => expect(text()).toContain('Verlauf aus'));
    click('Verlauf aktiv');
    expect(document.querySelector('[role=dialog] h2')?.textContent).toBe('Verlauf aktivieren?');
    click('Abbrechen');
    expect(button('Verlauf aktiv').getAttribute('aria-checked')).toBe('false');
    expect(text()).toContain('Verlauf aus');
    click('Verlauf aktiv');
    click('Aktivieren');
    await vi.waitFor(() => expect(text()).toContain('Verlauf aktiv'));
    click('Verlauf aktiv');
    expect(document.querySelector('[role=dialog]')).toBeNull();
    await vi.waitFor(() => expect(text()).toContain('Verlauf aus'));
    expect(fake.calls.filter((c) => c.cmd === 'set_history_enabled').map((c) => c.args)).toEqual([
      { enabled: true },
      { enabled: false },
    ]);
  });

  it('shows history as off and empty when it cannot be read', async () => {
    fake.answer('list_history', () => {
      throw new Error('kaputt');
    });
    show(HistoryPage);
    await vi.waitFor(() => expect(text()).toContain('Kein Eintrag gespeichert.'));
    expect(text()).toContain('Verlauf aus');
  });

  it('shows the stored limit again when the program refuses a new one', async () => {
    const view = program({ enabled: true, max_entries: 200, entries: [entry('eins')] });
    let refuse = true;
    fake.answer('set_history_max_entries', ({ maxEntries }) => {
      if (refuse) throw new Error('Einstellungen konnten nicht gespeichert werden: Datenträger voll');
      view.max_entries = maxEntries as number;
      return { enabled: view.enabled, max_entries: view.max_entries };
    });
    show(HistoryPage);
    const limit = () => document.querySelector<HTMLSelectElement>('select[aria-label="Obergrenze"]')!;
    await vi.waitFor(() => expect(limit().value).toBe('200'));
    const choose = (value: string) => {
      limit().value = value;
      limit().dispatchEvent(new Event('change', { bubbles: true }));
    };
    choose('50');
    await vi.waitFor(() => expect(loads()).toBe(2));
    await vi.waitFor(() => expect(limit().value).toBe('200'));
    expect(console.error).toHaveBeenCalledWith('set_history_max_entries fehlgeschlagen:', expect.any(Error));

    refuse = false;
    choose('500');
    await vi.waitFor(() => expect(loads()).toBe(3));
    expect(limit().value).toBe('500');
    expect(view.max_entries).toBe(500);
  });

  it('copies a text and says so for 1400 ms, on that button only', async () => {
    const writes: string[] = [];
    vi.stubGlobal('navigator', { clipboard: { writeText: async (t: string) => void writes.push(t) } });
    program({ enabled: true, max_entries: 100, entries: [entry('roh eins', 'schön eins')] });
    show(HistoryPage);
    await vi.waitFor(() => expect(text()).toContain('Nachbearbeitet'));
    const copyButtons = () => [...document.querySelectorAll<HTMLButtonElement>('.history-entry button')];
    copyButtons()[1].click();
    await vi.waitFor(() => expect(copyButtons().map((b) => b.textContent?.trim())).toEqual(['Kopieren', 'Kopiert']));
    expect(writes).toEqual(['roh eins']);
    await vi.waitFor(() => expect(copyButtons()[1].textContent?.trim()).toBe('Kopieren'), { timeout: 3000 });
  });
});
