// The styles (personas) as the pages show them: their order and their icons.
import type { IconName } from './design';

// The built-in styles first, in this order; other ids after them in list order.
export const PRESET_ORDER = ['roh', 'standard', 'social-media', 'email-de'] as const;

const position = (id: string) => {
  const at = (PRESET_ORDER as readonly string[]).indexOf(id);
  return at < 0 ? 999 : at;
};

// A sorted copy (the sort is stable, so ids outside the order keep theirs).
export function sortByPresetOrder<T extends { id: string }>(personas: readonly T[]): T[] {
  return [...personas].sort((a, b) => position(a.id) - position(b.id));
}

const ICONS: Record<string, IconName> = { standard: 'check', 'social-media': 'cloud', 'email-de': 'user', roh: 'mic' };

export function styleIcon(id: string): IconName {
  return Object.hasOwn(ICONS, id) ? ICONS[id] : 'check';
}
