// The dashboard against the fake shell: the readiness pill, the key chips, the warning, the
// statistics panel (loading, failure, the pill from five dictations on and its stored choice, the
// reload at idle) and the detection badge.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { UsageStats } from '../../src/lib/dashboard/stats';
import type { MicInfo } from '../../src/lib/records';
import { pipelineStateEvent } from '../fixtures/events';
import { APP_STYLES } from '../fixtures/settings';
import { fake } from './fake-shell';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));
const { default: Dashboard } = await import('../../src/lib/pages/Dashboard.svelte');

const bucket = (words: number, dictations: number, saved: number) => ({
  words,
  chars: 0,
  dictations,
  audio_seconds: dictations * 5,
  time_saved_seconds: saved,
  speaking_wpm: 118.6,
});

function usage(dictations: number): UsageStats {
  return {
    today: bucket(40, 2, 59.4),
    week: bucket(1200, 3, 3900),
    total: bucket(12345, dictations, 3570),
    typing_wpm: 45,
    speedup_factor: 2.43,
    streak_days: 1,
  };
}

let app: ReturnType<typeof mount> | null = null;
let target: HTMLElement;
let statsCalls: Record<string, unknown>[];

const text = (selector: string) => target.querySelector(selector)?.textContent?.replace(/\s+/g, ' ').trim() ?? null;
const status = () => text('[data-testid=dashboard-status]');
const pill = () => target.querySelector<HTMLButtonElement>('.usage__pill');

function open(props: { microphones?: MicInfo[]; hotkey?: string; hotkeyRegistered?: boolean; hotkeyWarning?: string | null } = {}) {
  app = mount(Dashboard, {
    target,
    props: {
      personas: [
        { id: 'extra', name: 'Eigen', description: '', rewrite_enabled: false, rewrite_provider: 'noop', rewrite_model: '' },
        { id: 'standard', name: 'Standard', description: '', rewrite_enabled: true, rewrite_provider: 'mistral', rewrite_model: 'm' },
        { id: 'roh', name: 'Roh', description: '', rewrite_enabled: false, rewrite_provider: 'noop', rewrite_model: '' },
      ],
      activePersonaId: 'standard',
      microphones: props.microphones ?? [{ name: 'USB-Mikrofon', is_default: false }, { name: 'Headset', is_default: true }],
      hotkey: props.hotkey ?? 'Ctrl + Win',
      hotkeyRegistered: props.hotkeyRegistered ?? true,
      hotkeyWarning: props.hotkeyWarning ?? null,
      onSelectPersona: () => undefined,
      onNavigateAudio: () => undefined,
    },
  });
}

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  statsCalls = [];
  fake.answer('get_app_styles', () => APP_STYLES);
  fake.answer('get_usage_stats', (args) => {
    statsCalls.push(args);
    return usage(5);
  });
  target = document.createElement('div');
  document.body.append(target);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  if (app) unmount(app);
  app = null;
  target.remove();
  vi.restoreAllMocks();
});

describe('the dashboard', () => {
  // Each row: registered, microphones, the pill's text and variant.
  it.each([
    [true, 1, 'Bereit', 'pill--ok'],
    [true, 0, 'Kein Mikrofon', 'pill--err'],
    [false, 1, 'Hotkey fehlt', 'pill--err'],
    [false, 0, 'Hotkey fehlt', 'pill--err'],
  ])('registered %s with %d microphones: %s', (registered, count, shown, variant) => {
    open({ hotkeyRegistered: registered, microphones: count ? [{ name: 'A', is_default: false }] : [] });
    expect(status()).toBe(shown);
    expect(target.querySelector('[data-testid=dashboard-status]')!.classList.contains(variant)).toBe(true);
    expect(text('.hero__mic-button')).toBe('Mikrofon');
    expect(target.querySelector('.hero__mic-button')!.getAttribute('title')).toBe(
      count ? 'Mikrofon-Einstellungen' : 'Kein Mikrofon - Einstellungen öffnen',
    );
  });

  it('shows the chord as German key caps, the default microphone and the warning', () => {
    open({ hotkey: 'Ctrl + Shift + Space', hotkeyWarning: 'Strg + Win ist belegt, Strg + Alt wird genutzt.' });
    expect([...target.querySelectorAll('.hero .kv-kbd')].map((k) => k.textContent)).toEqual(['Strg', 'Umschalt', 'Space']);
    expect(text('.hero__mic')).toBe('Aktuell: Headset');
    expect(text('[role=alert]')).toBe(
      'Hotkey prüfen Strg + Win ist belegt, Strg + Alt wird genutzt. Öffne die Hotkeys-Seite und wähle bei Bedarf eine freie Kombination.',
    );
  });

  it('sorts the style pills, marks the active one and the rewriting ones', () => {
    open();
    const pills = [...target.querySelectorAll('[role=radio]')];
    expect(pills.map((p) => p.textContent?.replace(/\s+/g, ' ').trim())).toEqual(['Roh', 'Standard KI', 'Eigen']);
    expect(pills.map((p) => p.getAttribute('aria-checked'))).toEqual(['false', 'true', 'false']);
  });

  // Each row: the category detected at the start of a recording, and the badge's text.
  it.each([
    ['email', 'Automatisch erkannt: E-Mail'],
    ['social_media', 'Automatisch erkannt: Chat-Nachricht'],
    ['editor', 'Automatisch erkannt: Notiz'],
    ['code', null],
    ['browser', null],
    ['unknown', null],
    [null, null],
  ])('a recording detected as %j shows %j', async (category, badge) => {
    open();
    await vi.waitFor(() => expect(text('.dashboard__hint')).toBe('Auto-Erkennung aktiv. Ein Klick setzt den Fallback-Stil.'));
    expect(text('[data-testid=dashboard-detected]')).toBeNull();
    fake.emit('pipeline-state', pipelineStateEvent('recording', { detected_category: category }));
    // Later states of the same dictation change nothing.
    fake.emit('pipeline-state', pipelineStateEvent('transcribing', { detected_category: 'email' }));
    flushSync();
    expect(text('[data-testid=dashboard-detected]')).toBe(badge);
  });

  it('shows no hint and no badge when the styles cannot be read', async () => {
    fake.answer('get_app_styles', () => {
      throw new Error('kaputt');
    });
    open();
    await vi.waitFor(() => expect(console.error).toHaveBeenCalledWith('get_app_styles fehlgeschlagen:', expect.any(Error)));
    fake.emit('pipeline-state', pipelineStateEvent('recording', { detected_category: 'email' }));
    flushSync();
    expect(text('.dashboard__hint')).toBeNull();
    expect(text('[data-testid=dashboard-detected]')).toBeNull();
  });
});

describe('the statistics panel', () => {
  it('loads with local cut-offs and shows the three buckets', async () => {
    open();
    expect(text('.usage__note')).toBe('lade Statistik …');
    await vi.waitFor(() => expect(target.querySelectorAll('.usage__card')).toHaveLength(3));
    const now = new Date();
    expect(statsCalls).toEqual([
      {
        todayCutoffMs: new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime(),
        weekCutoffMs: expect.any(Number),
      },
    ]);
    expect([...target.querySelectorAll('.usage__card')].map((c) => c.textContent?.replace(/\s+/g, ' ').trim())).toEqual([
      'Heute 59 s gewonnen 40 Wörter diktiert',
      'Diese Woche 1:05 Std gewonnen 1.200 Wörter diktiert',
      'Gesamt 1:00 Std gewonnen 12.345 Wörter diktiert',
    ]);
    expect(text('.usage__typing')).toBe('vs. 45 WPM Tippen');
  });

  it('hides the pill below five dictations and cycles it from five on, stored across visits', async () => {
    fake.answer('get_usage_stats', () => usage(4));
    open();
    await vi.waitFor(() => expect(target.querySelectorAll('.usage__card')).toHaveLength(3));
    expect(pill()).toBeNull();

    fake.answer('get_usage_stats', () => usage(1234));
    fake.emit('pipeline-state', pipelineStateEvent('idle'));
    await vi.waitFor(() => expect(pill()).not.toBeNull());
    const seen = [];
    for (let i = 0; i < 4; i++) {
      seen.push(pill()!.textContent?.replace(/\s+/g, ' ').trim());
      pill()!.click();
      flushSync();
    }
    expect(seen).toEqual([
      '2.4× schneller als Tippen ›',
      'Sprechtempo: 119 WPM ›',
      '1.234 Diktate gemacht ›',
      '2.4× schneller als Tippen ›',
    ]);
    expect(localStorage.getItem('kestavion:stats-pill')).toBe('1');
    unmount(app!);
    open();
    await vi.waitFor(() => expect(pill()?.textContent).toContain('Sprechtempo'));
  });

  it('shows the failure in place of the cards until a later load succeeds', async () => {
    open();
    await vi.waitFor(() => expect(target.querySelectorAll('.usage__card')).toHaveLength(3));
    fake.answer('get_usage_stats', () => {
      throw new Error('<b>stats.jsonl</b> nicht lesbar');
    });
    fake.emit('pipeline-state', pipelineStateEvent('idle'));
    await vi.waitFor(() =>
      expect(text('.usage__note--error')).toBe('Statistik konnte nicht geladen werden: <b>stats.jsonl</b> nicht lesbar'),
    );
    expect(target.querySelectorAll('.usage__card')).toHaveLength(0);
    expect(target.querySelector('.usage__note--error b')).toBeNull();
    fake.answer('get_usage_stats', () => usage(5));
    fake.emit('pipeline-state', pipelineStateEvent('recording'));
    fake.emit('pipeline-state', pipelineStateEvent('idle'));
    await vi.waitFor(() => expect(target.querySelectorAll('.usage__card')).toHaveLength(3));
  });
});
