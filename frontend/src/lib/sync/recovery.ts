// What the recovery-code dialog does with the code: a text file to save and a page to print. The
// code goes in as text (DOM text nodes), never as markup.

export const RECOVERY_FILE_NAME = 'kestavion-recovery-code.txt';
const PRINT_TITLE = 'Kestavion Wiederherstellungs-Code';
const PRINT_NOTE = 'Speichere diesen Code an einem sicheren Ort. Du brauchst ihn falls du dein Kestavion-Passwort vergisst.';

// Offers the code as a plain-text download whose whole content is the code (no line end).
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

// Opens a small window with the code and its print dialog; nothing happens when no window opens.
export function printRecoveryCode(code: string): void {
  const win = window.open('', '_blank', 'width=400,height=300');
  if (!win) return;
  const doc = win.document;
  doc.title = PRINT_TITLE;
  const body = doc.body ?? doc.documentElement.appendChild(doc.createElement('body'));
  Object.assign(body.style, { margin: '0', padding: '40px', fontFamily: 'system-ui, sans-serif' });
  const heading = doc.createElement('h1');
  heading.textContent = PRINT_TITLE;
  heading.style.fontSize = '18px';
  const pre = doc.createElement('pre');
  pre.textContent = code;
  // Wraps in the small window; on paper it fits on one line.
  Object.assign(pre.style, {
    fontFamily: 'ui-monospace, monospace',
    fontSize: '24px',
    letterSpacing: '0.08em',
    whiteSpace: 'pre-wrap',
    overflowWrap: 'anywhere',
  });
  const note = doc.createElement('p');
  note.textContent = PRINT_NOTE;
  Object.assign(note.style, { fontSize: '12px', color: '#666' });
  body.append(heading, pre, note);
  doc.close();
  win.focus();
  win.print();
}
