// The design kit in Chromium: its gallery page, served by the shell host in test mode under the
// program's content policy with a style nonce (so a style attribute in any component's markup
// would be reported), in both themes: two-way properties, keyboard and pointer operation, the
// looks the tokens give, and screenshots of both themes in frontend/test-results/.
import type { Browser, BrowserContext, Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { keepScreenshot, newContext, openPage, recorded, type Opened } from './helpers';
import { launchBrowser } from './launch';
import { startShellHost, type ShellHost } from './shell-host';

let host: ShellHost;
let browser: Browser;
let context: BrowserContext;
let opened: Opened;
let page: Page;

beforeAll(async () => {
  [host, browser] = await Promise.all([startShellHost(), launchBrowser()]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), host?.stop()]);
});

beforeEach(async () => {
  context = await newContext(browser, { viewport: { width: 1000, height: 800 } });
  opened = await openPage(context, `${host.origin}/gallery.html`);
  page = opened.page;
  await page.getByTestId('gallery').waitFor();
});

afterEach(async () => {
  // Nothing any test did may break the policy or raise an error.
  expect((await recorded(page)).violations).toEqual([]);
  expect(opened.problems).toEqual([]);
  await context?.close();
});

const byId = (id: string) => page.getByTestId(id);
const text = (id: string) => byId(id).textContent();
const css = (target: Locator, property: string) =>
  target.evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);
// Sets the document's theme and waits for the colour transitions it starts.
const setTheme = (theme: 'dark' | 'light') =>
  page.evaluate(async (t) => {
    document.documentElement.setAttribute('data-kv-theme', t);
    // A transition cut short by another one ends its promise with an abort.
    await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => undefined)));
  }, theme);
// A colour as the browser resolves it, for comparing with a token.
const resolved = (value: string) =>
  page.evaluate((v) => {
    const probe = document.createElement('div');
    probe.style.color = v;
    document.querySelector('[data-testid=gallery]')!.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  }, value);
const token = (name: string) => resolved(`var(${name})`);

describe('the kit in the browser', () => {
  it('runs under a policy that reports a style attribute written in markup', async () => {
    await page.evaluate(() => {
      const probe = document.createElement('div');
      probe.innerHTML = '<span style="color: red">x</span>';
      document.body.append(probe);
    });
    await page.waitForFunction(() => window.__kvRecord.violations.length > 0);
    expect((await recorded(page)).violations).toMatchObject([{ directive: 'style-src-attr' }]);
    await page.evaluate(() => (window.__kvRecord.violations = []));
    expect(opened.problems).toEqual([expect.stringContaining('Applying inline style violates')]);
    opened.problems.length = 0;
  });

  it('draws both themes from the tokens, with forced and unscoped parts as specified', async () => {
    await keepScreenshot(page, 'kit-dark');
    expect(await token('--kv-bg')).toBe(await resolved('oklch(0.18 0.008 250)'));
    const primary = page.getByRole('button', { name: 'Speichern' }).nth(1);
    const forced = page.getByRole('button', { name: 'Immer dunkel' });
    const darkAccent = await css(primary, 'background-color');

    await setTheme('light');
    await keepScreenshot(page, 'kit-light');
    expect(await token('--kv-bg')).toBe(await resolved('oklch(0.985 0.002 250)'));
    expect(await css(primary, 'background-color')).toBe(await resolved('oklch(0.55 0.17 250)'));
    // A subtree with a theme of its own keeps it.
    expect(await css(forced, 'background-color')).toBe(darkAccent);
    expect(await css(forced, 'color')).toBe(await resolved('oklch(0.18 0.008 250)'));

    // Outside any element of class kv: theme colours, but no radii, shadows or kit fonts.
    const outside = byId('outside').getByRole('button');
    expect(await css(outside, 'background-color')).toBe(await resolved('oklch(0.55 0.17 250)'));
    expect(await css(outside, 'border-radius')).toBe('0px');

    // The accent's hover step moves away from the background.
    await byId('count').hover();
    const hovered = () => css(byId('count'), 'background-color');
    const lightHover = await resolved('oklch(0.48 0.17 250)');
    await expect.poll(hovered).toBe(lightHover);
    await setTheme('dark');
    const darkHover = await resolved('oklch(0.76 0.17 250)');
    await expect.poll(hovered).toBe(darkHover);
  });

  it('sizes buttons and shows the danger look over any variant', async () => {
    const heights = await page
      .getByRole('button', { name: 'Abbrechen' })
      .evaluateAll((buttons) => buttons.map((b) => b.getBoundingClientRect().height));
    expect(heights).toEqual([26, 32, 38]);
    const danger = byId('danger-primary');
    expect(await css(danger, 'background-color')).toBe('rgba(0, 0, 0, 0)');
    expect(await css(danger, 'color')).toBe(await token('--kv-err'));
  });

  it('operates buttons by pointer and keyboard, and a disabled one by neither', async () => {
    await byId('count').click();
    await byId('count').focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    expect(await text('clicks')).toBe('3');
    // The focus ring: 2 px accent outline 2 px outside.
    expect(await css(byId('count'), 'outline-style')).toBe('solid');
    expect(await css(byId('count'), 'outline-width')).toBe('2px');
    expect(await css(byId('count'), 'outline-offset')).toBe('2px');

    const disabled = byId('disabled');
    const before = await css(disabled, 'background-color');
    const box = (await disabled.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    expect(await css(disabled, 'background-color')).toBe(before);
    expect(await css(disabled, 'opacity')).toBe('0.45');
    expect(await text('disabled-clicks')).toBe('0');
  });

  it('writes input and select changes back to the owner, and shows the owner’s changes', async () => {
    const field = byId('text');
    await field.fill('Neuer Text');
    expect(await text('text-value')).toBe('Neuer Text');
    await byId('text-set').click();
    expect(await field.inputValue()).toBe('Von außen gesetzt');

    await byId('notes').fill('Eins\nZwei');
    expect(await text('notes-value')).toBe('Eins\nZwei');

    // The frame shows the focus with the accent border.
    await field.focus();
    const frame = field.locator('xpath=..');
    const accent = await token('--kv-accent');
    await expect.poll(() => css(frame, 'border-top-color')).toBe(accent);
    expect(await css(frame, 'height')).toBe('32px');

    const select = byId('language');
    await select.selectOption('en');
    expect(await text('language-value')).toBe('en');
    // onchange gets the value, not the label.
    expect(await text('language-calls')).toBe('en');
    await select.focus();
    await page.keyboard.press('ArrowDown');
    expect(await text('language-value')).toBe('fr');
    await byId('language-set').click();
    await byId('text').focus();
    await byId('language').evaluate((el: HTMLSelectElement) => el.value).then((v) => expect(v).toBe('fr'));
    expect(await text('language-calls')).toBe('en,fr');
  });

  it('switches two-way, by pointer and keyboard, and follows an owner that refuses', async () => {
    const history = byId('history');
    expect(await history.getAttribute('aria-checked')).toBe('true');
    await history.click();
    expect(await text('history-value')).toBe('false');
    await history.focus();
    await page.keyboard.press('Space');
    await page.keyboard.press('Enter');
    expect(await text('history-calls')).toBe('false,true,false');
    await byId('history-set').click();
    expect(await history.getAttribute('aria-checked')).toBe('true');
    expect(await history.getAttribute('aria-label')).toBe('Umschalten');

    const refused = byId('refused');
    await refused.click();
    expect(await text('refused-calls')).toBe('true');
    expect(await refused.getAttribute('aria-checked')).toBe('false');
    const off = await token('--kv-surface-3');
    await expect.poll(() => css(refused, 'background-color')).toBe(off);

    const locked = byId('locked');
    await locked.click({ force: true });
    expect(await locked.getAttribute('aria-checked')).toBe('true');
    expect(await text('locked-calls')).toBe('0');
  });

  it('folds and unfolds the search field', async () => {
    const search = byId('search');
    const toggle = search.getByRole('button', { name: 'Suchen' });
    await toggle.click();
    const field = search.getByRole('searchbox', { name: 'Suchen' });
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await field.getAttribute('placeholder')).toBe('Suchen …');
    await page.keyboard.type('Brief');
    expect(await text('search-value')).toBe('[Brief]');
    await page.keyboard.press('Escape');
    expect(await text('search-value')).toBe('[]');
    expect(await toggle.isVisible()).toBe(true);

    // Only spaces: the clear button shows, but losing the focus folds it.
    await toggle.click();
    await page.keyboard.type('  ');
    const clear = search.getByRole('button', { name: 'Suche leeren' });
    expect(await clear.isVisible()).toBe(true);
    await byId('count').focus();
    expect(await toggle.isVisible()).toBe(true);

    // With text it stays open; the clear button empties it and keeps the focus in the field.
    await toggle.click();
    await page.keyboard.type('Rechnung');
    await byId('count').focus();
    expect(await field.isVisible()).toBe(true);
    await clear.click();
    expect(await text('search-value')).toBe('[]');
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await field.isVisible()).toBe(true);

    // A text given by the owner opens it without a click.
    const filter = byId('filter').getByRole('searchbox', { name: 'Verlauf durchsuchen' });
    expect(await filter.inputValue()).toBe('Entwurf');
  });

  it('asks in a modal dialog: Enter confirms once wherever the focus is, Escape and the backdrop cancel', async () => {
    const log = () => text('dialog-log');
    const dialog = page.getByRole('dialog', { name: 'Verlauf löschen?' });

    await byId('dialog-open').click();
    await dialog.waitFor();
    expect(await css(dialog, 'z-index')).toBe('10000');
    const cancel = dialog.getByRole('button', { name: 'Abbrechen' });
    await cancel.focus();
    await page.keyboard.press('Enter');
    expect(await log()).toBe('ja');
    expect(await dialog.count()).toBe(0);

    await byId('dialog-open').click();
    await dialog.getByRole('button', { name: 'Bestätigen' }).focus();
    await page.keyboard.press('Space');
    expect(await dialog.count()).toBe(1);
    await dialog.getByText('Alle gespeicherten Diktate').click();
    await dialog.getByRole('heading').click();
    expect(await dialog.count()).toBe(1);
    await page.keyboard.press('Escape');
    expect(await log()).toBe('ja,nein');

    await byId('dialog-open-danger').click();
    const remove = dialog.getByRole('button', { name: 'Löschen' });
    expect(await css(remove, 'color')).toBe(await token('--kv-err'));
    await keepScreenshot(page, 'kit-dialog', { fullPage: false });
    await page.mouse.click(5, 5);
    expect(await log()).toBe('ja,nein,nein');
    await dialog.waitFor({ state: 'detached' });
  });

  it('draws icons, navigation, logos and the wordmark', async () => {
    const drawing = (name: string) => byId(`icon-${name}`).locator('path').evaluateAll((p) => p.map((e) => e.getAttribute('d')));
    expect(await drawing('close')).toEqual(await drawing('x'));
    expect(await drawing('unknown')).toEqual([]);
    expect((await drawing('home')).length).toBeGreaterThan(0);

    const nav = byId('nav');
    await nav.getByRole('button', { name: 'Verlauf' }).click();
    const active = nav.getByRole('button', { name: 'Verlauf' });
    expect(await active.getAttribute('aria-current')).toBe('page');
    expect(await css(active, 'font-weight')).toBe('500');
    await nav.getByRole('button', { name: 'Mikrofon' }).focus();
    await page.keyboard.press('Enter');
    expect(await nav.getByRole('button', { name: 'Mikrofon' }).getAttribute('aria-current')).toBe('page');

    const plain = byId('logo-empty-colour').locator('img');
    expect(await plain.getAttribute('src')).toBe('/kestavion-icon-48.png');
    const tinted = byId('brand').locator('.logo--tinted').first();
    expect(await css(tinted, 'mask-image')).toContain('/kestavion-icon-48.png');
    expect(await css(tinted, 'width')).toBe('18px');
    const wordmark = byId('wordmark-32').locator('img');
    expect([await wordmark.getAttribute('width'), await wordmark.getAttribute('height')]).toEqual(['172', '32']);
    expect(await wordmark.getAttribute('src')).toBe('/kestavion-wordmark-64.png');
    await expect.poll(() => wordmark.evaluate((img: HTMLImageElement) => img.complete && img.naturalHeight)).toBe(64);
  });
});
