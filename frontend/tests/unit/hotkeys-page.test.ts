// The hotkey editor against the fake shell: the capture of a chord from real key events on the
// window (what is stored when, what the preview and the messages say), storing and removing, and
// a refusal by the program.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { capturedKeyName, displayKey, displayModifier, modifierNameFromKey } from '../../src/lib/settings/capture';
import { fake } from './fake-shell';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));
const { default: HotkeysPage } = await import('../../src/lib/settings/HotkeysPage.svelte');

const NEED_MODIFIER = 'Mindestens ein Modifikator erforderlich (Strg, Alt, Umschalt, Win).';

let app: ReturnType<typeof mount>;
let target: HTMLElement;
let changed: ReturnType<typeof vi.fn>;
// Key-downs that reached the page's elements (not consumed by the capture).
let passedOn: string[];
let stored: { action: string; modifiers: string[]; key: string }[];
let refuse: string | null;

const row = (action: string) => target.querySelector<HTMLElement>(`[data-testid=hotkey-${action}]`)!;
// The texts of the row's control, one per element.
const rowText = (action: string) =>
  [...row(action).querySelector('.hotkeys__control')!.querySelectorAll('*')]
    .filter((e) => e.children.length === 0)
    .map((e) => e.textContent!.trim())
    .filter((t) => t !== '')
    .join(' ');
const chips = (action: string) => [...row(action).querySelectorAll('.kv-kbd')].map((k) => k.textContent);
const button = (action: string, name: string) =>
  [...row(action).querySelectorAll('button')].find((b) => b.textContent?.trim() === name);
const alertText = () => target.querySelector('[role=alert]')?.textContent ?? null;
const statusText = () => target.querySelector('[role=status]')?.textContent ?? null;

// The modifier flags of the keys held down, as the browser reports them. Chromium names the Win
// key "Meta" and sets `metaKey`; WebKitGTK names it "Super" (code "OSLeft") and sets no flag.
const held = new Set<string>();
const FLAG_OF: Record<string, 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'> = {
  Control: 'ctrlKey',
  Alt: 'altKey',
  Shift: 'shiftKey',
  Meta: 'metaKey',
};
const CODE_OF: Record<string, string> = { Meta: 'MetaLeft', Super: 'OSLeft', Hyper: 'OSRight' };

// "+Control" presses, "-Control" releases, "*j" auto-repeats a key-down.
function key(step: string) {
  const [sign, name] = [step[0], step.slice(1)];
  if (sign === '+') held.add(name);
  if (sign === '-') held.delete(name);
  const flags = Object.fromEntries(Object.entries(FLAG_OF).map(([k, flag]) => [flag, held.has(k)]));
  const event = new KeyboardEvent(sign === '-' ? 'keyup' : 'keydown', {
    key: name,
    code: CODE_OF[name] ?? '',
    repeat: sign === '*',
    bubbles: true,
    cancelable: true,
    ...flags,
  });
  document.body.dispatchEvent(event);
  flushSync();
}

// Waits until the store in flight has answered.
async function settle() {
  await vi.waitFor(() => expect(target.textContent).not.toMatch(/\bspeichert\b/));
  flushSync();
}

beforeEach(async () => {
  fake.reset();
  held.clear();
  passedOn = [];
  stored = [];
  refuse = null;
  document.body.addEventListener('keydown', record);
  fake.answer('get_hotkeys', () => ({
    dictation: { modifiers: ['Ctrl', 'Win'], key: '' },
    dictation_toggle: { modifiers: ['Ctrl', 'Shift'], key: 'T' },
    cancel: { modifiers: [], key: 'Esc' },
    persona_slot_1: { modifiers: [], key: '' },
    persona_slot_2: { modifiers: [], key: '' },
    persona_slot_3: { modifiers: [], key: '' },
    persona_slot_4: { modifiers: [], key: '' },
    paste_last_transcript: { modifiers: ['Ctrl', 'Alt'], key: 'V' },
  }));
  fake.answer('set_hotkey_binding', ({ request }) => {
    if (refuse) throw new Error(refuse);
    stored.push(request as (typeof stored)[number]);
    return null;
  });
  changed = vi.fn();
  target = document.createElement('div');
  document.body.append(target);
  app = mount(HotkeysPage, { target, props: { onChanged: changed } });
  await vi.waitFor(() => expect(chips('dictation_toggle')).toEqual(['Strg', 'Umschalt', 'T']));
});

function record(event: KeyboardEvent) {
  passedOn.push(event.key);
}

afterEach(() => {
  unmount(app);
  target.remove();
  document.body.removeEventListener('keydown', record);
});

const change = (action: string) => {
  button(action, 'Ändern')!.click();
  flushSync();
};

describe('capturing a chord', () => {
  // Each row: the row captured, the keys in order, the request stored (or null: nothing sent),
  // and the texts shown afterwards (the row's control, or the success message).
  it.each([
    ['Ctrl, Win, let go of Win: a chord of modifiers', 'dictation', ['+Control', '+Meta', '-Meta'], { modifiers: ['Ctrl', 'Win'], key: '' }],
    ['three modifiers: stored on the first release', 'dictation', ['+Control', '+Meta', '+Shift', '-Control'], { modifiers: ['Ctrl', 'Shift', 'Win'], key: '' }],
    ['Ctrl + Alt + J, Alt let go before J', 'dictation', ['+Control', '+Alt', '+j', '-Alt', '-j'], { modifiers: ['Ctrl', 'Alt'], key: 'J' }],
    ['a repeated key-down changes nothing', 'dictation', ['+Control', '+Alt', '+j', '*j', '-j'], { modifiers: ['Ctrl', 'Alt'], key: 'J' }],
    ['Ctrl + J, then Shift: the main key is dropped', 'dictation', ['+Control', '+j', '+Shift', '-Shift'], { modifiers: ['Ctrl', 'Shift'], key: '' }],
    ['Ctrl + Alt + Escape records Esc', 'dictation', ['+Control', '+Alt', '+Escape', '-Escape'], { modifiers: ['Ctrl', 'Alt'], key: 'Esc' }],
    ['Ctrl + Shift + 1 giving a sign: no main key', 'dictation', ['+Control', '+Shift', '+!', '-!', '-Shift'], { modifiers: ['Ctrl', 'Shift'], key: '' }],
    ['F13 is sent as it is', 'dictation', ['+Control', '+F13', '-F13'], { modifiers: ['Ctrl'], key: 'F13' }],
    ['Alt + Space on the paste-last row', 'paste_last_transcript', ['+Alt', '+ ', '- '], { modifiers: ['Alt'], key: 'Space' }],
    ['modifiers only on the toggle row: switched off', 'dictation_toggle', ['+Control', '+Alt', '-Alt'], { modifiers: ['Ctrl', 'Alt'], key: '' }],
    // WebKitGTK: the Win key is "Super" without any modifier flag; the editor follows its own down and up.
    ['WebKitGTK: Ctrl, Super, let go of Super', 'dictation', ['+Control', '+Super', '-Super'], { modifiers: ['Ctrl', 'Win'], key: '' }],
    ['WebKitGTK: Ctrl, Super, let go of Ctrl', 'dictation', ['+Control', '+Super', '-Control'], { modifiers: ['Ctrl', 'Win'], key: '' }],
    ['WebKitGTK: Ctrl + Super + J', 'dictation', ['+Control', '+Super', '+j', '-j'], { modifiers: ['Ctrl', 'Win'], key: 'J' }],
    ['WebKitGTK: Super let go before J, J keeps it', 'dictation', ['+Control', '+Super', '+j', '-Super', '-j'], { modifiers: ['Ctrl', 'Win'], key: 'J' }],
    ['Hyper counts as Win', 'dictation', ['+Hyper', '+Alt', '-Alt'], { modifiers: ['Alt', 'Win'], key: '' }],
  ])('%s', async (_name, action, steps, request) => {
    change(action);
    for (const step of steps) key(step);
    await settle();
    expect(stored).toEqual([{ action, ...request }]);
    // Only auto-repeats go on to the page.
    expect(passedOn).toEqual(steps.filter((s) => s[0] === '*').map((s) => s.slice(1)));
    expect(statusText()).toBe('Hotkey gespeichert und sofort aktiv.');
    expect(changed).toHaveBeenCalledTimes(1);
    if (action === 'dictation_toggle') {
      expect(rowText(action)).toBe('Nicht belegt Hotkey festlegen');
    } else {
      expect(chips(action)).toEqual([...request.modifiers.map(displayModifier), ...(request.key ? [displayKey(request.key)] : [])]);
    }
    // The capture is over: keys reach the page again.
    key('+x');
    expect(passedOn.at(-1)).toBe('x');
  });

  // Each row: keys that store nothing, and the row's control afterwards (the capture goes on).
  it.each([
    ['nothing pressed yet', [], 'Tastenkombination drücken ... automatisch Abbrechen'],
    ['Ctrl alone, let go', ['+Control', '-Control'], 'Strg Noch einen Modifikator oder eine Haupttaste drücken automatisch Abbrechen'],
    ['two modifiers held', ['+Control', '+Alt'], 'Strg + Alt Loslassen zum Speichern automatisch Abbrechen'],
    ['a main key held', ['+Control', '+Alt', '+j'], 'Strg + Alt + J automatisch Abbrechen'],
    ['a letter without modifier', ['+j', '-j'], 'Tastenkombination drücken ... automatisch Abbrechen'],
    ['WebKitGTK: Super alone', ['+Super'], 'Win Noch einen Modifikator oder eine Haupttaste drücken automatisch Abbrechen'],
    // Super was let go: J alone is a letter without modifier, not Ctrl + J or Win + J.
    ['WebKitGTK: Super let go, then a letter', ['+Super', '-Super', '+j', '-j'], 'Tastenkombination drücken ... automatisch Abbrechen'],
  ])('%s: nothing is stored', (name, steps, control) => {
    change('dictation');
    for (const step of steps) key(step);
    expect(stored).toEqual([]);
    expect(rowText('dictation')).toBe(control);
    expect(alertText()).toBe(name.endsWith('a letter') || name === 'a letter without modifier' ? NEED_MODIFIER : null);
    expect(target.textContent).toContain('`Strg + Win` oder `Strg + Alt` werden beim Loslassen automatisch gespeichert.');
  });

  it('ends on Escape alone and on "Abbrechen", storing nothing', () => {
    change('dictation');
    key('+Escape');
    expect(rowText('dictation')).toBe('Strg + Win live Ändern');
    change('dictation');
    key('+Control');
    button('dictation', 'Abbrechen')!.click();
    flushSync();
    expect(rowText('dictation')).toBe('Strg + Win live Ändern');
    key('+Meta');
    key('-Meta');
    expect(stored).toEqual([]);
    expect(target.textContent).not.toContain('automatisch gespeichert');
  });

  it('keeps the capture open when the program refuses, and stores the next chord', async () => {
    const refusal = "Ungültiger Tastenname: 'F13'. Erlaubt: Buchstaben (A-Z), Ziffern (0-9), F1-F12, Space, Esc, Tab, Enter.";
    refuse = refusal;
    change('dictation');
    key('+Control');
    key('+F13');
    key('-F13');
    await vi.waitFor(() => expect(alertText()).toBe(refusal));
    expect(rowText('dictation')).toBe('Strg + F13 automatisch Abbrechen');
    expect(changed).not.toHaveBeenCalled();
    refuse = null;
    key('+Alt');
    key('-Alt');
    await settle();
    expect(stored).toEqual([{ action: 'dictation', modifiers: ['Ctrl', 'Alt'], key: '' }]);
    expect(alertText()).toBeNull();
  });

  it('removes an optional hotkey and never offers removal for push-to-talk', async () => {
    expect(button('dictation', 'Entfernen')).toBeUndefined();
    button('paste_last_transcript', 'Entfernen')!.click();
    await vi.waitFor(() => expect(statusText()).toBe('Hotkey entfernt.'));
    expect(stored).toEqual([{ action: 'paste_last_transcript', modifiers: ['Ctrl', 'Alt'], key: '' }]);
    expect(rowText('paste_last_transcript')).toBe('Nicht belegt Hotkey festlegen');
    expect(changed).toHaveBeenCalledTimes(1);

    refuse = 'Toggle-Hotkey konnte nicht entfernt werden: thread gone';
    button('dictation_toggle', 'Entfernen')!.click();
    await vi.waitFor(() => expect(alertText()).toBe(refuse));
    expect(chips('dictation_toggle')).toEqual(['Strg', 'Umschalt', 'T']);
  });

  it('ends its capture and listeners when it goes away', () => {
    change('dictation');
    unmount(app);
    key('+Control');
    expect(passedOn).toEqual(['Control']);
    app = mount(HotkeysPage, { target });
  });
});

describe('the global hotkeys while a capture runs', () => {
  // Each row: how the capture ends. Every capture pauses the program's hotkeys at its start and
  // resumes them at its end, whichever way it ends.
  it.each([
    ['a chord stored', async () => {
      key('+Control');
      key('+Alt');
      key('-Alt');
      await settle();
    }],
    ['Escape', async () => key('+Escape')],
    ['"Abbrechen"', async () => {
      button('dictation', 'Abbrechen')!.click();
      flushSync();
    }],
    ['the editor going away', async () => {
      unmount(app);
      app = mount(HotkeysPage, { target });
    }],
  ])('are paused for the capture and resumed after %s', async (_name, end) => {
    expect(fake.hotkeyPauses()).toEqual([]);
    change('dictation');
    expect(fake.hotkeyPauses()).toEqual([true]);
    await end();
    expect(fake.hotkeyPauses()).toEqual([true, false]);
  });

  it('stay paused while a refused chord keeps the capture open, and across another capture', async () => {
    refuse = 'Hotkey konnte nicht registriert werden: belegt';
    change('dictation');
    key('+Control');
    key('+Alt');
    key('-Alt');
    await vi.waitFor(() => expect(alertText()).toBe(refuse));
    expect(fake.hotkeyPauses()).toEqual([true]);
    change('paste_last_transcript');
    expect(fake.hotkeyPauses()).toEqual([true, false, true]);
    button('paste_last_transcript', 'Abbrechen')!.click();
    expect(fake.hotkeyPauses()).toEqual([true, false, true, false]);
  });

  it('records the chord when the program cannot pause them', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fake.answerShell('hotkeys', 'pause', () => {
      throw new Error('Unknown shell command hotkeys.pause');
    });
    change('dictation');
    key('+Control');
    key('+Super');
    key('-Super');
    await settle();
    expect(stored).toEqual([{ action: 'dictation', modifiers: ['Ctrl', 'Win'], key: '' }]);
    expect(logged).toHaveBeenCalledWith('hotkeys.pause fehlgeschlagen:', expect.objectContaining({ message: 'Unknown shell command hotkeys.pause' }));
    logged.mockRestore();
  });
});

describe('modifier keys', () => {
  // The Win key by its key value or its code, as the engines name it.
  it.each([
    ['Meta', 'MetaLeft', 'Win'],
    ['Super', 'OSLeft', 'Win'],
    ['Hyper', '', 'Win'],
    ['OS', '', 'Win'],
    ['Unidentified', 'OSRight', 'Win'],
    ['Unidentified', 'MetaRight', 'Win'],
    ['Control', 'ControlLeft', 'Ctrl'],
    ['Alt', 'AltLeft', 'Alt'],
    ['Shift', 'ShiftRight', 'Shift'],
    ['AltGraph', 'AltRight', null],
    ['j', 'KeyJ', null],
  ])('%j (code %j) is %j', (value, code, name) => {
    expect(modifierNameFromKey(value, code)).toBe(name);
  });
});

describe('key names', () => {
  it.each([
    [' ', 'Space'],
    ['Escape', 'Esc'],
    ['Tab', 'Tab'],
    ['Enter', 'Enter'],
    ['F1', 'F1'],
    ['F24', 'F24'],
    ['j', 'J'],
    ['7', '7'],
    ['Control', null],
    ['!', null],
    ['ArrowUp', null],
    ['ä', null],
    ['Fx', null],
  ])('%j gives %j', (value, name) => {
    expect(capturedKeyName({ key: value })).toBe(name);
  });
});
