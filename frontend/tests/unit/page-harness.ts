// Mounting one page in jsdom for its component tests, and finding its controls by their names.
import { flushSync, mount, unmount, type Component } from 'svelte';

let mounted: ReturnType<typeof mount> | null = null;

export function show<P extends Record<string, unknown>>(page: Component<P>, props = {} as P) {
  mounted = mount(page, { target: document.body, props });
}

export function leave() {
  if (mounted) unmount(mounted);
  mounted = null;
  document.body.innerHTML = '';
}

export const text = () => document.body.textContent ?? '';

// The button (or switch) whose accessible name, title or text is `name`.
export function button(name: string): HTMLButtonElement {
  const found = [...document.querySelectorAll<HTMLButtonElement>('button')].find(
    (b) => b.getAttribute('aria-label') === name || b.title === name || b.textContent?.trim() === name,
  );
  if (!found) throw new Error(`no button ${name}`);
  return found;
}

export const hasButton = (name: string) => {
  try {
    button(name);
    return true;
  } catch {
    return false;
  }
};

export function click(name: string) {
  button(name).click();
  flushSync();
}

// Types into a field the way a user does (the bound value follows the input event).
export function type(field: HTMLInputElement | HTMLTextAreaElement, value: string) {
  field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

export const field = (selector: string) => {
  const found = document.querySelector<HTMLInputElement>(selector);
  if (!found) throw new Error(`no field ${selector}`);
  return found;
};

export const key = (target: EventTarget, key: string) => {
  target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
  flushSync();
};
