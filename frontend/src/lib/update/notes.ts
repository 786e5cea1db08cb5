// The banner's clean-up of release notes (light Markdown): headings go, bold becomes plain, the
// rest (bullets, line breaks) stays as it is. The result is shown as text, never as HTML.

// A heading line with the line breaks after it; one at the very end without a break stays.
const HEADING = /^#+[^\S\r\n]+.*(?:\r?\n)+/gm;
const BOLD = /\*\*([^*]+)\*\*/g;

export function tidyNotes(notes: string | null | undefined): string {
  return (notes ?? '').replace(HEADING, '').replace(BOLD, '$1').trim();
}
