// The dictation hotkey as key caps: "Ctrl + Shift + Space" gives Strg, Umschalt, Space.

// Shown while the program has not told its binding yet.
export const DEFAULT_HOTKEY = 'Ctrl + Win';

const GERMAN_NAMES: Record<string, string> = { Ctrl: 'Strg', Shift: 'Umschalt' };

// The binding split at "+", each part trimmed, empty parts dropped, Ctrl and Shift in German.
export function hotkeyParts(hotkey: string): string[] {
  return hotkey
    .split('+')
    .map((part) => part.trim())
    .filter((part) => part !== '')
    .map((part) => GERMAN_NAMES[part] ?? part);
}
