// The translation settings and the program's language list as the translator page shows them.
import type { SelectOption } from '../design';

export interface TranslateConfig {
  enabled: boolean;
  source: string;
  target: string;
}

export interface Language {
  code: string;
  label: string;
  // False only for "auto": a translation needs a language to end in.
  can_target: boolean;
}

// The list's label for a code, else the code itself.
export function languageLabel(code: string, languages: readonly Language[]): string {
  return languages.find((l) => l.code === code)?.label ?? code;
}

export const sourceOptions = (languages: readonly Language[]): SelectOption[] =>
  languages.map((l) => ({ value: l.code, label: l.label }));

export const targetOptions = (languages: readonly Language[]): SelectOption[] =>
  sourceOptions(languages.filter((l) => l.can_target));
