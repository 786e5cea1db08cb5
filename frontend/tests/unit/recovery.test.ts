// The recovery-code dialog's printout: in the page itself (no second window), a sheet of the code as
// text, which goes away with the dialog. The download is checked in the browser tests; how the
// engine shows the save and print dialogs, in the program's own window.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import RecoveryCodeDialog from '../../src/lib/sync/RecoveryCodeDialog.svelte';
import { PRINT_NOTE, PRINT_TITLE } from '../../src/lib/sync/recovery';
import { click, leave } from './page-harness';

const CODE = 'ABCD-<b>EF</b>-JKMN';
const sheet = () => document.querySelector('.kv-print-sheet');

afterEach(() => {
  leave();
  vi.restoreAllMocks();
});

describe('the recovery-code dialog', () => {
  it('prints a sheet of the code in the page itself and drops it with the dialog', () => {
    const opened = vi.spyOn(window, 'open');
    const seen: (string | null)[][] = [];
    vi.spyOn(window, 'print').mockImplementation(() => {
      seen.push([document.title, sheet()?.querySelector('h1')?.textContent ?? null, sheet()?.querySelector('pre')?.textContent ?? null,
        sheet()?.querySelector('p')?.textContent ?? null]);
    });
    document.title = 'Kestavion';
    const dialog = mount(RecoveryCodeDialog, { target: document.body, props: { open: true, code: CODE, onConfirm: () => {} } });
    click('Drucken');
    click('Drucken');
    expect(opened).not.toHaveBeenCalled();
    expect(seen).toEqual([
      [PRINT_TITLE, PRINT_TITLE, CODE, PRINT_NOTE],
      [PRINT_TITLE, PRINT_TITLE, CODE, PRINT_NOTE],
    ]);
    // The code stays text; one sheet; the document's title is back.
    expect(document.querySelectorAll('.kv-print-sheet')).toHaveLength(1);
    expect(sheet()?.querySelector('b')).toBeNull();
    expect(document.title).toBe('Kestavion');
    unmount(dialog);
    flushSync();
    expect(sheet()).toBeNull();
  });
});
