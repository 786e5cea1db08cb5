// The main window's pages and their sidebar entries, top to bottom.
import type { IconName } from '../design';

export type Page =
  | 'home'
  | 'personas'
  | 'dictionary'
  | 'snippets'
  | 'history'
  | 'translate'
  | 'settings'
  | 'konto'
  | 'privacy'
  | 'about';

export type SettingsTab = 'hotkeys' | 'audio';

export interface NavEntry {
  page: Page;
  label: string;
  icon: IconName;
}

export const NAV_ENTRIES: readonly NavEntry[] = [
  { page: 'home', label: 'Übersicht', icon: 'home' },
  { page: 'personas', label: 'Presets', icon: 'user' },
  { page: 'dictionary', label: 'Wörterbuch', icon: 'book' },
  { page: 'snippets', label: 'Textbausteine', icon: 'copy' },
  { page: 'history', label: 'Verlauf', icon: 'clock' },
  { page: 'translate', label: 'Übersetzen', icon: 'arrow' },
  { page: 'settings', label: 'Einstellungen', icon: 'key' },
  { page: 'konto', label: 'Konto', icon: 'user' },
  { page: 'privacy', label: 'Datenschutz', icon: 'shield' },
  { page: 'about', label: 'Über', icon: 'info' },
];
