// The login screen's texts and device name.
import type { LoginReply } from '../account';

export const LOGIN_TEXTS = {
  invalidCredentials: 'E-Mail oder Passwort stimmt nicht.',
  emailNotVerified: 'Bitte bestätige zuerst deine E-Mail-Adresse (Link in der Willkommens-Mail).',
  refused: 'Anmeldung nicht möglich. Versuch es gleich noch einmal.',
  unreachable: 'Keine Verbindung zum Kestavion-Server. Prüf deine Internet-Verbindung.',
} as const;

// The message for a login that did not give a key.
export function loginErrorText(reply: Exclude<LoginReply, { kind: 'key' }>): string {
  if (reply.kind === 'unreachable') return LOGIN_TEXTS.unreachable;
  if (reply.error === 'invalid-credentials') return LOGIN_TEXTS.invalidCredentials;
  if (reply.error === 'email-not-verified') return LOGIN_TEXTS.emailNotVerified;
  return LOGIN_TEXTS.refused;
}

// The hint of a field that stops the submit: German whatever language the desktop's web engine
// speaks ("Enter an email address" under LANG=C). The empty text: the field is fine.
export function fieldHint(validity: Pick<ValidityState, 'valueMissing' | 'typeMismatch'>, kind: 'email' | 'password'): string {
  if (validity.valueMissing) return kind === 'email' ? 'Bitte gib deine E-Mail-Adresse ein.' : 'Bitte gib dein Passwort ein.';
  if (validity.typeMismatch) return 'Bitte gib eine gültige E-Mail-Adresse ein, zum Beispiel du@beispiel.de.';
  return '';
}

// The name the server lists the device's key under: "Kestavion Desktop (5.3.2026)".
export function deviceName(now = new Date()): string {
  try {
    const date = new Intl.DateTimeFormat('de-DE', { day: 'numeric', month: 'numeric', year: 'numeric' }).format(now);
    return `Kestavion Desktop (${date})`;
  } catch {
    return 'Kestavion Desktop';
  }
}

// A failed vault login that only means the account has no sync vault yet.
export const isNotConfigured = (error: string) => error.includes('NotConfigured') || error.includes('not configured');
