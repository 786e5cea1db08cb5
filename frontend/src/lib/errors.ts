// A command's rejection as the text a page shows.

export const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

// The rejection's text, or `fallback` when it carries none.
export function rejectionText(error: unknown, fallback: string): string {
  if (typeof error === 'string') return error;
  return error instanceof Error && error.message !== '' ? error.message : fallback;
}
