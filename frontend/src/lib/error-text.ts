// The text of a rejected command (the adapter rejects with an Error holding the program's text).
export const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));
