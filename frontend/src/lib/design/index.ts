// The design tokens: importing this module links the shared token style sheet.
import './tokens.css';

export const THEME_ATTRIBUTE = 'data-kv-theme';
export type Theme = 'dark' | 'light';

export function setTheme(theme: Theme): void {
  document.documentElement.setAttribute(THEME_ATTRIBUTE, theme);
}
