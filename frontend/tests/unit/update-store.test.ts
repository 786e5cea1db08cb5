// The update store's transitions against the shell's updater (faked), and the banner's clean-up of
// release notes.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { tidyNotes } from '../../src/lib/update/notes';
import {
  UNFINISHED_DOWNLOAD,
  checkForUpdatesGlobal,
  dismissUpdateBanner,
  downloadAndInstallUpdate,
  shouldShowBanner,
  updateState,
  type UpdateStatus,
} from '../../src/lib/update/updateStore.svelte';
import { fake } from './fake-shell';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));

const offer = (version: string) => ({ version, current_version: '0.7.2', body: '## Neu\n- **Schneller**', handle: `h-${version}` });
const available = (version: string): UpdateStatus => ({ kind: 'available', version, update: offer(version) });

beforeEach(() => {
  fake.reset();
  updateState.status = { kind: 'idle' };
  updateState.dismissedVersion = null;
});

describe('checkForUpdatesGlobal', () => {
  // Each row: the updater's answer, quiet or not, the status afterwards.
  it.each<[string, () => unknown, boolean, UpdateStatus]>([
    ['nothing newer, quiet', () => null, true, { kind: 'idle' }],
    ['nothing newer, asked for', () => null, false, { kind: 'current' }],
    ['an offer', () => offer('0.8.0'), true, available('0.8.0')],
    [
      'a failed check',
      () => {
        throw new Error('Update-Prüfung fehlgeschlagen: keine Verbindung');
      },
      true,
      { kind: 'error', message: 'Update-Prüfung fehlgeschlagen: keine Verbindung' },
    ],
    [
      'the updater not built',
      () => {
        throw new Error('shell command updater.check is not available');
      },
      false,
      { kind: 'error', message: 'shell command updater.check is not available' },
    ],
  ])('%s', async (_name, answer, quiet, status) => {
    fake.answerShell('updater', 'check', answer);
    await checkForUpdatesGlobal({ quiet });
    expect(updateState.status).toEqual(status);
  });

  it('shows checking while it runs and starts no second check meanwhile, nor during a download', async () => {
    let answer: (value: unknown) => void = () => undefined;
    fake.answerShell('updater', 'check', () => new Promise((resolve) => (answer = resolve)));
    const first = checkForUpdatesGlobal({ quiet: false });
    expect(updateState.status).toEqual({ kind: 'checking' });
    await checkForUpdatesGlobal({ quiet: false });
    await vi.waitFor(() => expect(fake.shellCalls).toHaveLength(1));
    answer(null);
    await first;
    expect(updateState.status).toEqual({ kind: 'current' });
    expect(fake.shellCalls.filter((c) => c.cmd === 'check')).toHaveLength(1);

    updateState.status = { kind: 'downloading', version: '0.8.0', progress: 40 };
    await checkForUpdatesGlobal({ quiet: false });
    expect(updateState.status).toEqual({ kind: 'downloading', version: '0.8.0', progress: 40 });
    expect(fake.shellCalls.filter((c) => c.cmd === 'check')).toHaveLength(1);
  });
});

describe('the banner', () => {
  it('hides a dismissed version until a newer one is offered', async () => {
    fake.answerShell('updater', 'check', () => offer('0.8.0'));
    await checkForUpdatesGlobal({ quiet: true });
    expect(shouldShowBanner()).toBe(true);

    dismissUpdateBanner();
    expect(updateState).toEqual({ status: { kind: 'idle' }, dismissedVersion: '0.8.0' });
    expect(shouldShowBanner()).toBe(false);

    // The same version again: offered (the About page shows it), the banner stays hidden.
    await checkForUpdatesGlobal({ quiet: true });
    expect(updateState.status).toEqual(available('0.8.0'));
    expect(shouldShowBanner()).toBe(false);

    fake.answerShell('updater', 'check', () => offer('0.8.1'));
    await checkForUpdatesGlobal({ quiet: true });
    expect(shouldShowBanner()).toBe(true);
  });

  it.each([
    [{ kind: 'idle' }, false],
    [{ kind: 'checking' }, false],
    [{ kind: 'current' }, false],
    [{ kind: 'error', message: 'x' }, false],
    [{ kind: 'downloading', version: '0.8.0', progress: null }, true],
  ] as const)('with %j shows %s', (status, shown) => {
    updateState.status = status;
    expect(shouldShowBanner()).toBe(shown);
  });

  it('dismissing anything but an offer only goes back to idle', () => {
    updateState.status = { kind: 'error', message: 'x' };
    dismissUpdateBanner();
    expect(updateState).toEqual({ status: { kind: 'idle' }, dismissedVersion: null });
  });
});

describe('downloadAndInstallUpdate', () => {
  // The download's events, as the shell sends them while its command runs.
  function download(events: unknown[], outcome: () => unknown = () => null) {
    const seen: (number | null)[] = [];
    fake.answerShell('updater', 'download_and_install', () => {
      for (const payload of events) {
        fake.emit('kv:updater-download', payload);
        const status = updateState.status;
        seen.push(status.kind === 'downloading' ? status.progress : -1);
      }
      return outcome();
    });
    return seen;
  }

  it('installs the confirmed version, shows rounded progress up to 100 and restarts', async () => {
    updateState.status = available('0.8.0');
    const progress = download([
      { event: 'Started', data: { content_length: 1_024_000 } },
      { event: 'Progress', data: { chunk_length: 512_000 } },
      { event: 'Progress', data: { chunk_length: 5_120 } },
      // More than announced: the bar stops at 100.
      { event: 'Progress', data: { chunk_length: 600_000 } },
      { event: 'Finished' },
    ]);
    await downloadAndInstallUpdate();
    expect(progress).toEqual([null, 50, 51, 100, 100]);
    expect(fake.shellCalls.map((c) => [c.group, c.cmd, c.args])).toEqual([
      ['updater', 'download_and_install', { handle: 'h-0.8.0', version: '0.8.0' }],
      ['process', 'restart', {}],
    ]);
    expect(fake.listening('kv:updater-download')).toBe(0);
  });

  it('shows no percentage without a content length', async () => {
    updateState.status = available('0.8.0');
    const progress = download([
      { event: 'Started', data: { content_length: null } },
      { event: 'Progress', data: { chunk_length: 4096 } },
      { event: 'Finished' },
    ]);
    await downloadAndInstallUpdate();
    expect(progress).toEqual([null, null, null]);
  });

  // Each row: what goes wrong, and the error the store keeps (no restart in any of them).
  it.each<[string, unknown[], () => unknown, string]>([
    [
      'a refused signature',
      [{ event: 'Started', data: { content_length: 10 } }, { event: 'Progress', data: { chunk_length: 10 } }, { event: 'Finished' }],
      () => {
        throw new Error('Update abgelehnt: Signatur passt nicht zum Paket');
      },
      'Update abgelehnt: Signatur passt nicht zum Paket',
    ],
    ['resolved without Finished', [{ event: 'Started', data: { content_length: 10 } }], () => null, UNFINISHED_DOWNLOAD],
  ])('%s ends in an error', async (_name, events, outcome, message) => {
    updateState.status = available('0.8.0');
    download(events, outcome);
    await downloadAndInstallUpdate();
    expect(updateState.status).toEqual({ kind: 'error', message });
    expect(fake.shellCalls.some((c) => c.group === 'process')).toBe(false);
    expect(shouldShowBanner()).toBe(false);
  });

  it('reports a refused restart as an error', async () => {
    updateState.status = available('0.8.0');
    download([{ event: 'Finished' }]);
    fake.answerShell('process', 'restart', () => {
      throw new Error('Neustart abgelehnt');
    });
    await downloadAndInstallUpdate();
    expect(updateState.status).toEqual({ kind: 'error', message: 'Neustart abgelehnt' });
  });

  it('does nothing without an offer', async () => {
    updateState.status = { kind: 'current' };
    await downloadAndInstallUpdate();
    expect(fake.shellCalls).toEqual([]);
  });
});

describe('tidyNotes', () => {
  it.each([
    ['headings go with their line breaks', '## Neu\n\n- eins\n### Behoben\n- zwei', '- eins\n- zwei'],
    ['bold becomes plain', '- **Schneller** diktieren, **neu**: Stil', '- Schneller diktieren, neu: Stil'],
    ['only a heading line gives nothing', '# Version 0.8.0\n', ''],
    ['a heading at the very end stays', '- eins\n## Ende', '- eins\n## Ende'],
    ['"#" without a space is no heading', '#hashtag\n- eins', '#hashtag\n- eins'],
    ['Windows line breaks', '## Neu\r\n- eins', '- eins'],
    ['white space around is trimmed', '\n\n  - eins  \n', '- eins'],
    ['markup stays text', '<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
    ['missing notes', undefined, ''],
    ['an unclosed bold span stays', '**halb', '**halb'],
  ])('%s', (_name, notes, tidy) => {
    expect(tidyNotes(notes)).toBe(tidy);
  });
});
