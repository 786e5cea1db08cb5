// The privacy page's consent text with the web site's domain, and the about page's support contact.
import { websiteUrl } from '../addresses';

// The public web site's domain name ("kestavion.example" for "https://www.kestavion.example").
export function websiteDomain(): string | null {
  const url = websiteUrl();
  if (url === null) return null;
  try {
    return new URL(url).hostname.replace(/^www\./, '');
  } catch {
    return null;
  }
}

export function consentMessage(domain: string | null): string {
  return (
    `Kestavion sendet ab jetzt nach jedem Diktat die Sekunden-Summe an deinen Account auf ${domain ?? 'unserer Website'}. ` +
    'Damit siehst du deine Tageszahlen auch im Web-Dashboard. Übertragen wird ausschliesslich die Sekunden-Summe pro Tag, ' +
    'kein Text, keine Wörter, kein Audio. Du kannst die Funktion jederzeit wieder abschalten.'
  );
}

export const SUPPORT_EMAIL = 'hilfe@kestavion.example';
// The subject is part of the address, URL-encoded.
export const SUPPORT_MAILTO = `mailto:${SUPPORT_EMAIL}?subject=Kestavion%20Feedback`;
