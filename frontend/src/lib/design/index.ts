// The design kit: the token style sheet (linked by importing this module), the theme switch and
// the kit's components.
import './tokens.css';

export const THEME_ATTRIBUTE = 'data-kv-theme';
export type Theme = 'dark' | 'light';

// Sets the theme of the whole document (elements with a theme of their own keep theirs).
export function setTheme(theme: Theme): void {
  document.documentElement.setAttribute(THEME_ATTRIBUTE, theme);
}

export { ICON_NAMES, type IconName } from './icons';
export { LOGO_SIZES, WORDMARK_HEIGHTS, pickSize } from './brand';
export { default as Button } from './Button.svelte';
export { default as ConfirmDialog } from './ConfirmDialog.svelte';
export { default as Field } from './Field.svelte';
export { default as Icon } from './Icon.svelte';
export { default as Input } from './Input.svelte';
export { default as Key } from './Key.svelte';
export { default as Logo } from './Logo.svelte';
export { default as Modal } from './Modal.svelte';
export { default as NavItem } from './NavItem.svelte';
export { default as PageHeader } from './PageHeader.svelte';
export { default as Pill } from './Pill.svelte';
export { default as SearchToggle } from './SearchToggle.svelte';
export { default as SectionLabel } from './SectionLabel.svelte';
export { default as Select } from './Select.svelte';
export type { SelectOption } from './select-option';
export { default as SettingsShell } from './SettingsShell.svelte';
export { default as Switch } from './Switch.svelte';
export { default as Wordmark } from './Wordmark.svelte';
