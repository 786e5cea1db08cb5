// What the recovery-code dialog does with the code: a text file to save and a sheet to print. The
// code goes in as text (DOM text nodes), never as markup.

export const RECOVERY_FILE_NAME = 'kestavion-recovery-code.txt';
export const PRINT_TITLE = 'Kestavion Wiederherstellungs-Code';
export const PRINT_NOTE =
  'Speichere diesen Code an einem sicheren Ort. Du brauchst ihn falls du dein Kestavion-Passwort vergisst.';
// The printed sheet's class; main.css prints it alone while it is in the document.
export const PRINT_SHEET_CLASS = 'kv-print-sheet';

// Offers the code as a plain-text download whose whole content is the code (no line end). In the
// program's window the save dialog asks where it goes.
export function downloadRecoveryCode(code: string): void {
  const url = URL.createObjectURL(new Blob([code], { type: 'text/plain' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = RECOVERY_FILE_NAME;
  document.body.append(link);
  link.click();
  link.remove();
  // The download has taken the data once the click is handled.
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

// Prints the code through the page's own print dialog (no second window): a sheet with the title,
// the code and a note, hidden on screen, is the whole printout while it is in the document. It
// stays there until clearRecoveryPrint (the dialog closing), since the printout may be laid out
// after the print dialog has been answered.
export function printRecoveryCode(code: string): void {
  clearRecoveryPrint();
  const sheet = document.createElement('section');
  sheet.className = PRINT_SHEET_CLASS;
  sheet.setAttribute('aria-hidden', 'true');
  const heading = document.createElement('h1');
  heading.textContent = PRINT_TITLE;
  const pre = document.createElement('pre');
  pre.textContent = code;
  const note = document.createElement('p');
  note.textContent = PRINT_NOTE;
  sheet.append(heading, pre, note);
  document.body.append(sheet);
  // The print job is named after the document.
  const title = document.title;
  document.title = PRINT_TITLE;
  try {
    window.print();
  } finally {
    document.title = title;
  }
}

// Takes the printed sheet out of the document again.
export function clearRecoveryPrint(): void {
  for (const sheet of document.querySelectorAll(`.${PRINT_SHEET_CLASS}`)) sheet.remove();
}
