// The hotkey editor's rows and its capture of a new chord: key naming, the modifiers of an event,
// and what a key-down or key-up does while a capture runs. The editor holds the state; these
// functions say what changes.

export type HotkeyAction = 'dictation' | 'dictation_toggle' | 'paste_last_transcript';
export type ModifierName = 'Ctrl' | 'Alt' | 'Shift' | 'Win';

export interface HotkeyConfig {
  modifiers: string[];
  // The empty text: a chord of modifiers only (on an optional row: the hotkey is off).
  key: string;
}

export interface HotkeyRow {
  action: HotkeyAction;
  label: string;
  description: string;
  optional: boolean;
}

export const HOTKEY_ROWS: readonly HotkeyRow[] = [
  {
    action: 'dictation',
    label: 'Push-to-Talk',
    description: 'Halten = aufnehmen, loslassen = transkribieren. Der klassische Diktat-Hotkey.',
    optional: false,
  },
  {
    action: 'dictation_toggle',
    label: 'Aufnahme starten/stoppen (Toggle)',
    description:
      'Einmal drücken = Aufnahme starten. Erneut drücken = stoppen und transkribieren. Für längere Diktate, bei denen du die Hände frei brauchst. Lass leer, wenn du nur Push-to-Talk nutzen willst.',
    optional: true,
  },
  {
    action: 'paste_last_transcript',
    label: 'Letztes Diktat erneut einfügen',
    description:
      'Pastet das zuletzt diktierte erneut, praktisch, wenn das Original ins falsche Fenster ging oder verloren wurde. Tipp: erst Strg+Alt halten, dann V tippen, sonst kollidiert die Tastenkombi mit Word-Shortcuts.',
    optional: true,
  },
];

// The settings' defaults, shown until the program has answered.
export const DEFAULT_BINDINGS = (): Record<HotkeyAction, HotkeyConfig> => ({
  dictation: { modifiers: ['Ctrl', 'Win'], key: '' },
  dictation_toggle: { modifiers: ['Ctrl', 'Shift'], key: '' },
  paste_last_transcript: { modifiers: ['Ctrl', 'Alt'], key: 'V' },
});

export const NEED_MODIFIER = 'Mindestens ein Modifikator erforderlich (Strg, Alt, Umschalt, Win).';

// What the editor reads of a keyboard event.
export interface KeyInfo {
  key: string;
  // The physical key ("OSLeft", "MetaLeft"); only the Win key is told by it.
  code?: string;
  repeat: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const NAMED_KEYS: Record<string, string> = { ' ': 'Space', Escape: 'Esc', Tab: 'Tab', Enter: 'Enter' };

// The main key's name by the key value, or null (modifiers, punctuation, arrows, signs, non-ASCII).
export function capturedKeyName(event: Pick<KeyInfo, 'key'>): string | null {
  const { key } = event;
  if (Object.hasOwn(NAMED_KEYS, key)) return NAMED_KEYS[key];
  if (/^F[0-9]+$/.test(key)) return key;
  if (/^[A-Za-z0-9]$/.test(key)) return key.toUpperCase();
  return null;
}

// The Win key by its key value or its code. Engines name it differently: "Meta" (Chromium),
// "Super" or "Hyper" (WebKitGTK, by the X keysym), "OS" (older engines).
const WIN_KEYS = new Set(['Meta', 'OS', 'Super', 'Hyper']);
const WIN_CODES = new Set(['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight']);

export function isWinKey(event: Pick<KeyInfo, 'key' | 'code'>): boolean {
  return WIN_KEYS.has(event.key) || (event.code !== undefined && WIN_CODES.has(event.code));
}

// Whether Win is held after a key event. WebKitGTK sets neither `metaKey` nor the "Meta" modifier
// state for the Win key, so the editor follows the key's own key-down and key-up.
export function winHeldAfter(winHeld: boolean, event: Pick<KeyInfo, 'key' | 'code'>, type: 'keydown' | 'keyup'): boolean {
  return isWinKey(event) ? type === 'keydown' : winHeld;
}

// The modifiers held: the event's flags, and Win also while the editor saw the Win key go down.
export function capturedModifiers(event: Omit<KeyInfo, 'key' | 'repeat' | 'code'>, winHeld = false): ModifierName[] {
  const held: ModifierName[] = [];
  if (event.ctrlKey) held.push('Ctrl');
  if (event.altKey) held.push('Alt');
  if (event.shiftKey) held.push('Shift');
  if (event.metaKey || winHeld) held.push('Win');
  return held;
}

const MODIFIER_KEYS: Record<string, ModifierName> = { Control: 'Ctrl', Alt: 'Alt', Shift: 'Shift' };

export function modifierNameFromKey(key: string, code?: string): ModifierName | null {
  if (isWinKey({ key, code })) return 'Win';
  return Object.hasOwn(MODIFIER_KEYS, key) ? MODIFIER_KEYS[key] : null;
}

// The chord recorded so far.
export interface Capture {
  modifiers: ModifierName[];
  key: string | null;
}

export type KeyDownOutcome =
  // An auto-repeat: nothing happens, the event goes on.
  | { kind: 'ignore' }
  // Escape alone: the capture ends (the event is consumed).
  | { kind: 'cancel' }
  // The chord recorded from now on (the event is consumed); with `error`, a main key without modifier.
  | { kind: 'record'; capture: Capture; error?: string };

// `winHeld`: Win is down, by the editor's own account of the Win key (`winHeldAfter` this event).
export function captureKeyDown(event: KeyInfo, winHeld = false): KeyDownOutcome {
  if (event.repeat) return { kind: 'ignore' };
  const modifiers = capturedModifiers(event, winHeld);
  if (event.key === 'Escape' && modifiers.length === 0) return { kind: 'cancel' };
  const key = capturedKeyName(event);
  if (key === null) return { kind: 'record', capture: { modifiers, key: null } };
  if (modifiers.length === 0) return { kind: 'record', capture: { modifiers, key: null }, error: NEED_MODIFIER };
  return { kind: 'record', capture: { modifiers, key } };
}

// Store `chord` (the event is consumed), or nothing.
export type KeyUpOutcome = { kind: 'ignore' } | { kind: 'store'; chord: HotkeyConfig };

// A main key is stored when it is let go (with the modifiers of its key-down); a chord of two or
// more modifiers when the first of them is let go.
export function captureKeyUp(capture: Capture, event: Pick<KeyInfo, 'key' | 'code'>): KeyUpOutcome {
  if (capture.key !== null) {
    return capturedKeyName(event) === capture.key
      ? { kind: 'store', chord: { modifiers: [...capture.modifiers], key: capture.key } }
      : { kind: 'ignore' };
  }
  if (modifierNameFromKey(event.key, event.code) !== null && capture.modifiers.length >= 2) {
    return { kind: 'store', chord: { modifiers: [...capture.modifiers], key: '' } };
  }
  return { kind: 'ignore' };
}

const MODIFIER_LABELS: Record<string, string> = { Ctrl: 'Strg', Shift: 'Umschalt', Win: 'Win' };
const KEY_LABELS: Record<string, string> = { Space: 'Leertaste', Esc: 'Esc' };

export const displayModifier = (name: string) => (Object.hasOwn(MODIFIER_LABELS, name) ? MODIFIER_LABELS[name] : name);
export const displayKey = (key: string) => (Object.hasOwn(KEY_LABELS, key) ? KEY_LABELS[key] : key);

// The chips of a chord: its modifiers, then its main key when it has one.
export function capturePreviewKeys(modifiers: readonly string[], key: string | null): string[] {
  const chips = modifiers.map(displayModifier);
  if (key) chips.push(displayKey(key));
  return chips;
}

export const hotkeyKeys = (binding: HotkeyConfig) => capturePreviewKeys(binding.modifiers, binding.key);
