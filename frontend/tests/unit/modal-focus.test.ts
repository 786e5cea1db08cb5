// The focus of an open dialog (the design kit's Modal and ConfirmDialog): the rest of the window
// inert, the focus on the first field, Tab and Shift+Tab going round the card's elements, the focus
// given back on closing, and dialogs over dialogs. The display tests press Tab in the program's
// window.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { holdFocus } from '../../src/lib/design/modal-focus';

// A window like the program's: title bar, sidebar with an entry, the page with a dialog's place.
function page() {
  document.body.innerHTML = `
    <div id="app"><div class="kv">
      <header class="titlebar"><button id="close">x</button></header>
      <div class="body">
        <nav><button id="nav">Verlauf</button></nav>
        <main><button id="opener">Sync</button><div id="dialogs"></div></main>
      </div>
    </div></div>`;
}

// A dialog card in the page's dialog place: its inner HTML, tabindex -1 as the kit gives it.
function dialog(html: string): HTMLElement {
  const card = document.createElement('div');
  card.tabIndex = -1;
  card.innerHTML = html;
  document.getElementById('dialogs')!.append(card);
  return card;
}

const inertIds = () => [...document.querySelectorAll('[inert]')].map((e) => e.id || e.className || e.tagName.toLowerCase());
const focused = () => document.activeElement?.id || document.activeElement?.tagName.toLowerCase();
const settle = () => new Promise<void>((resolve) => queueMicrotask(resolve));

// Shift+Tab as WebKitGTK reports it: the key "Unidentified" on the code "Tab".
function tab(shift = false) {
  const event = new KeyboardEvent('keydown', {
    key: shift ? 'Unidentified' : 'Tab',
    code: 'Tab',
    shiftKey: shift,
    bubbles: true,
    cancelable: true,
  });
  (document.activeElement ?? document.body).dispatchEvent(event);
  return event.defaultPrevented;
}

const PROMPT = `<h2>Login-Passwort</h2><input id="password" type="password"><button id="cancel">Abbrechen</button><button id="ok">OK</button>`;

let releases: (() => void)[] = [];
const hold = (card: HTMLElement, initial?: 'field' | 'dialog') => {
  const release = holdFocus(card, initial);
  releases.push(release);
  return release;
};

beforeEach(() => {
  page();
  document.getElementById('opener')!.focus();
  releases = [];
});

afterEach(() => {
  releases.forEach((release) => release());
  document.body.innerHTML = '';
});

describe('an open dialog', () => {
  it('makes the rest of the window inert and gives the focus back where it was', async () => {
    const release = hold(dialog(PROMPT));
    // Everything beside the dialog's way up: the title bar, the sidebar, the page's own button.
    expect(inertIds()).toEqual(['titlebar', 'nav', 'opener']);
    await settle();
    expect(focused()).toBe('password');
    release();
    expect(inertIds()).toEqual([]);
    expect(focused()).toBe('opener');
  });

  // Each row: the dialog's content and who has the focus once it is open.
  it.each([
    ['the first field, not the buttons before it', '<button id="copy">Kopieren</button><input id="name">', 'field', 'name'],
    ['no field but a check box: the first button', '<button id="copy">Kopieren</button><input id="saved" type="checkbox">', 'field', 'copy'],
    ['nothing to focus: the card', '<p>Bitte warten</p>', 'field', 'div'],
    ['asked for the card', PROMPT, 'dialog', 'div'],
  ] as const)('focuses %s', async (_name, html, initial, expected) => {
    hold(dialog(html), initial);
    await settle();
    expect(focused()).toBe(expected);
  });

  it('takes Tab and Shift+Tab round the card, a check box included, and back in from outside', async () => {
    hold(dialog(`${PROMPT}<input id="saved" type="checkbox"><button disabled>Fertig</button><button hidden>Weg</button>`));
    await settle();
    const order = (shift: boolean) =>
      Array.from({ length: 5 }, () => {
        expect(tab(shift)).toBe(true);
        return focused();
      });
    expect(order(false)).toEqual(['cancel', 'ok', 'saved', 'password', 'cancel']);
    expect(order(true)).toEqual(['password', 'saved', 'ok', 'cancel', 'password']);
    (document.activeElement as HTMLElement).blur();
    expect(tab()).toBe(true);
    expect(focused()).toBe('password');
    (document.activeElement as HTMLElement).blur();
    expect(tab(true)).toBe(true);
    expect(focused()).toBe('saved');
  });

  it('over another dialog: only the top one is usable, in whatever order they close', async () => {
    const prompt = dialog(PROMPT);
    const releasePrompt = hold(prompt);
    const code = dialog('<button id="copy">Kopieren</button><button id="done">Fertig</button>');
    const releaseCode = hold(code);
    await settle();
    expect(prompt.hasAttribute('inert')).toBe(true);
    expect(code.closest('[inert]')).toBeNull();
    expect(focused()).toBe('copy');
    tab();
    tab();
    expect(focused()).toBe('copy');

    // The prompt goes first (the framework may take it away before the code dialog closes).
    releasePrompt();
    prompt.remove();
    expect(code.closest('[inert]')).toBeNull();
    expect(inertIds()).toEqual(['titlebar', 'nav', 'opener']);
    releaseCode();
    expect(inertIds()).toEqual([]);
  });
});
