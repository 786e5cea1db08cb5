// What the dashboard derives from the frame's data: the readiness pill and the label of a detected
// application category.

export interface Readiness {
  text: 'Hotkey fehlt' | 'Bereit' | 'Kein Mikrofon';
  variant: 'ok' | 'err';
}

// A missing hotkey is named before a missing microphone.
export function readiness(hotkeyRegistered: boolean, hasMic: boolean): Readiness {
  if (!hotkeyRegistered) return { text: 'Hotkey fehlt', variant: 'err' };
  return hasMic ? { text: 'Bereit', variant: 'ok' } : { text: 'Kein Mikrofon', variant: 'err' };
}

const CATEGORY_LABELS: Record<string, string> = {
  email: 'E-Mail',
  social_media: 'Chat-Nachricht',
  editor: 'Notiz',
};

// The label of a detected category; empty for "code", "browser", "unknown" and none.
export function categoryLabel(category: string | null | undefined): string {
  return category && Object.hasOwn(CATEGORY_LABELS, category) ? CATEGORY_LABELS[category] : '';
}
