// The keyboard focus of an open dialog: the rest of the window is inert (no focus, no pointer,
// hidden from assistive technology), Tab and Shift+Tab cycle through the dialog's elements, the dialog takes
// the focus when it opens and gives it back where it was when it closes. Dialogs may stack: only
// the last one opened is usable and answers Tab.

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
  '[contenteditable="true"]',
].join(',');

// Fields the user types into or chooses from (a check box is not one: it is an answer).
const FIELD = [
  'input:not([disabled]):not([type="hidden"]):not([type="checkbox"]):not([type="radio"]):not([type="button"]):not([type="submit"]):not([type="reset"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
].join(',');

// WebKitGTK reports Shift+Tab (the X keysym ISO_Left_Tab) as the key "Unidentified" on the code "Tab".
const isTab = (event: KeyboardEvent) => event.key === 'Tab' || event.code === 'Tab';

export type InitialFocus = 'field' | 'dialog';

const stack: HTMLElement[] = [];

// (An engine without `checkVisibility` counts every element as shown.)
const shown = (e: HTMLElement) => !e.closest('[hidden]') && (typeof e.checkVisibility !== 'function' || e.checkVisibility());

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(shown);
}

// The elements made inert for the top dialog.
let madeInert: Element[] = [];

// Everything beside the path from the top dialog up to the body is inert. Recomputed whenever a
// dialog opens or closes, in whatever order the framework adds and removes them.
function refreshInert() {
  madeInert.forEach((e) => e.removeAttribute('inert'));
  madeInert = [];
  const top = stack.at(-1);
  if (!top) return;
  for (let node: Element = top; node.parentElement && node !== document.body; node = node.parentElement) {
    const parent = node.parentElement;
    for (const sibling of parent.children) {
      if (sibling === node || sibling.hasAttribute('inert') || sibling.tagName === 'SCRIPT' || sibling.tagName === 'STYLE') {
        continue;
      }
      sibling.setAttribute('inert', '');
      madeInert.push(sibling);
    }
  }
}

function focusFirst(root: HTMLElement, initial: InitialFocus) {
  const target =
    initial === 'field'
      ? (root.querySelector<HTMLElement>(FIELD) ?? focusables(root)[0] ?? root)
      : root;
  target.focus();
}

// Holds the focus in `root` (the dialog, with tabindex -1 so that it can take the focus itself)
// until the returned function is called. `initial`: the first field, else the first focusable
// element, takes the focus ("field"), or the dialog itself ("dialog").
export function holdFocus(root: HTMLElement, initial: InitialFocus = 'field'): () => void {
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  stack.push(root);
  refreshInert();

  // Tab moves the focus itself, in the order of the dialog's elements: the engine would leave the
  // page after the last element it counts (WebKitGTK skips check boxes, for one) and come back
  // through the window's other widgets.
  const keydown = (event: KeyboardEvent) => {
    if (!isTab(event) || event.ctrlKey || event.altKey || event.metaKey || stack.at(-1) !== root) return;
    event.preventDefault();
    const inside = focusables(root);
    if (inside.length === 0) {
      root.focus();
      return;
    }
    const at = inside.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey ? (at <= 0 ? inside.length - 1 : at - 1) : at < 0 || at === inside.length - 1 ? 0 : at + 1;
    // Moved by the keyboard: the focus ring shows, as after the engine's own Tab.
    inside[next].focus({ focusVisible: true } as FocusOptions);
  };
  window.addEventListener('keydown', keydown);
  // The dialog's content is in place once the framework has finished this update.
  queueMicrotask(() => {
    if (stack.at(-1) === root && root.isConnected) focusFirst(root, initial);
  });

  return () => {
    window.removeEventListener('keydown', keydown);
    stack.splice(stack.indexOf(root), 1);
    refreshInert();
    if (before?.isConnected && !before.closest('[inert]')) before.focus();
  };
}
