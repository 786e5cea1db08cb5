// The dictionary and history pages around real dictations in the real program, in Chromium: an entry
// added on the dictionary page corrects the next dictation; the history page follows dictations
// while it is open, copies through the granted clipboard, keeps the newest entries of a smaller
// limit, is cleared, and asks before it is turned on. One program for the file, in order.
import { appendFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, BrowserContext, Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { dictate, speak, startRig, type Rig, type Speech } from './dictation-rig';
import { keepScreenshot, newContext, recorded, until } from './helpers';
import { launchBrowser } from './launch';
import { openSignedIn, showPage as goTo, type MainWindow } from './main-window';
import { unexpectedProblems } from './pages-rig';
// What the speech-to-text service hears; the dictionary corrects its proper name.
const HEARD = 'Hallo Kestafion, hier spricht Ada.';
const CORRECTED = 'Hallo Kestavion, hier spricht Ada.';

let rig: Rig;
let browser: Browser;
let context: BrowserContext;
let main: MainWindow;
let speech: Speech;

beforeAll(async () => {
  [rig, browser] = await Promise.all([startRig(HEARD), launchBrowser()]);
  context = await newContext(browser, { viewport: { width: 920, height: 680 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: rig.program.origin });
  main = await openSignedIn(context, rig.fake, rig.program);
  speech = speak('Hallo, hier spricht Ada.');
});

afterAll(async () => {
  speech?.remove();
  await context?.close();
  await Promise.all([browser?.close(), rig?.stop()]);
});

afterEach(async () => {
  expect((await recorded(main.page)).violations).toEqual([]);
  expect(unexpectedProblems(main)).toEqual([]);
});

const button = (scope: Page | Locator, name: string) => scope.getByRole('button', { name, exact: true });
const cards = () => main.page.getByTestId('history-entry');
const barText = async () => (await main.page.getByTestId('history-bar').innerText()).replace(/\s+/g, ' ');
// The block labels of a card with their copy buttons, as written (not as drawn in capitals).
const labels = async (card: Locator) =>
  (await card.locator('.history-entry__label').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());
const historyFile = () => join(rig.program.dataDir, 'history.jsonl');

describe('dictations and the pages', () => {
  it('corrects a dictation with an entry added on the dictionary page, and counts its use', async () => {
    const { page } = main;
    await goTo(page, 'Wörterbuch');
    await page.getByLabel('Diktiert als').fill('Kestafion');
    await page.getByLabel('Ersetzen mit').fill('Kestavion');
    await button(page, 'Hinzufügen').click();
    await page.getByTestId('dictionary-entry').waitFor();

    await dictate(rig.program.control, speech, CORRECTED + ' ');
    // The entry was a hint for the speech-to-text request too.
    const [request] = (await rig.fake.requests()).filter((r) => r.path === '/proxy/audio/transcriptions');
    expect(request.body).toContain('Kestavion');

    await goTo(page, 'Übersicht');
    await goTo(page, 'Wörterbuch');
    await page.getByTestId('dictionary-entry').getByText('1× verwendet').waitFor();
  });

  it('shows the dictation in the history, follows the next one while open, and copies its text', async () => {
    const { page } = main;
    await goTo(page, 'Verlauf');
    await until('the entry', async () => (await cards().count()) === 1);
    expect(await barText()).toContain('Verlauf aktiv · 1 Eintrag');
    const card = cards().first();
    expect(await labels(card)).toEqual(['Transkript Kopieren']);
    expect(await card.locator('.history-entry__text').textContent()).toBe(CORRECTED);
    expect(await card.locator('.history-entry__time').textContent()).toMatch(/^\s*(gerade eben|vor \d+ s)\s*$/);
    expect(await card.locator('.history-entry__time').getAttribute('title')).toMatch(/^\d\d\.\d\d\.\d{4}, \d\d:\d\d:\d\d$/);

    await dictate(rig.program.control, speech, CORRECTED + ' ');
    await until('the second entry without a visit', async () => (await cards().count()) === 2);
    expect(await barText()).toContain('· 2 Einträge');

    await button(cards().first(), 'Kopieren').click();
    await button(cards().first(), 'Kopiert').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(CORRECTED);
    await keepScreenshot(page, 'history-list');
    await button(cards().first(), 'Kopieren').waitFor({ timeout: 10_000 });
  });

  it('keeps the newest entries of a smaller limit, and finds entries by their text', async () => {
    const { page } = main;
    // 118 more entries, newer than the two dictations.
    const now = Date.now();
    const lines = Array.from({ length: 118 }, (_, i) =>
      JSON.stringify({
        timestamp_ms: now + i,
        profile_id: 'standard',
        profile_name: 'Standard',
        raw_text: `Eintrag ${i}`,
        rewritten_text: i % 2 ? `Schöner Eintrag ${i}` : '',
        audio_duration_s: 1.25,
      }),
    );
    appendFileSync(historyFile(), lines.join('\n') + '\n');
    await goTo(page, 'Übersicht');
    await goTo(page, 'Verlauf');
    await until('all entries', async () => (await cards().count()) === 120);
    expect(await barText()).toContain('· 120 Einträge');

    await page.getByRole('combobox', { name: 'Obergrenze' }).selectOption('50');
    await until('the limit', async () => (await cards().count()) === 50);
    expect(await page.getByRole('combobox', { name: 'Obergrenze' }).inputValue()).toBe('50');
    expect(readFileSync(historyFile(), 'utf8').trim().split('\n')).toHaveLength(50);
    expect(await cards().first().locator('.history-entry__text').first().textContent()).toBe('Schöner Eintrag 117');
    expect(await cards().last().innerText()).toContain('Eintrag 68');
    expect(await main.command('get_history_config')).toMatchObject({ max_entries: 50 });
    // Rewritten entries show both texts.
    expect(await labels(cards().first())).toEqual([
      'Nachbearbeitet Kopieren',
      'Rohtranskript Kopieren',
    ]);
    await keepScreenshot(page, 'history-rewritten', { fullPage: false });

    await button(page, 'Verlauf durchsuchen').click();
    await page.getByRole('searchbox', { name: 'Verlauf durchsuchen' }).fill('  schöner eintrag 11');
    await until('the matches', async () => (await cards().count()) === 4);
    expect(await barText()).toContain('· 4 von 50');
    await page.getByRole('searchbox', { name: 'Verlauf durchsuchen' }).fill('Standard');
    await page.getByText('Keine Einträge zu „Standard".').waitFor();
    await keepScreenshot(page, 'history-no-match');
    await page.getByRole('searchbox', { name: 'Verlauf durchsuchen' }).press('Escape');
  });

  it('is cleared after the question, and asks before it is turned on again', async () => {
    const { page } = main;
    await button(page, 'Alle löschen').click();
    await page.getByRole('dialog').getByText('Die Produktivitäts-Statistik (Wörter, Zeit) bleibt bestehen.').waitFor();
    await button(page.getByRole('dialog'), 'Löschen').click();
    await page.getByText('Noch keine Einträge. Sobald du diktierst, erscheint es hier.').waitFor();
    expect(await button(page, 'Alle löschen').count()).toBe(0);
    expect(await main.command('list_history')).toMatchObject({ entries: [] });
    await keepScreenshot(page, 'history-empty');

    const historySwitch = page.getByRole('switch', { name: 'Verlauf aktiv' });
    await historySwitch.click();
    await page.getByText('Kein Eintrag gespeichert.').waitFor();
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await main.command('get_history_config')).toMatchObject({ enabled: false });

    await historySwitch.click();
    await page.getByRole('dialog').getByRole('heading', { name: 'Verlauf aktivieren?' }).waitFor();
    await keepScreenshot(page, 'history-enable');
    await button(page.getByRole('dialog'), 'Abbrechen').click();
    expect(await historySwitch.getAttribute('aria-checked')).toBe('false');
    expect(await barText()).toContain('Verlauf aus');
    await historySwitch.click();
    await button(page.getByRole('dialog'), 'Aktivieren').click();
    await until('history on', async () => (await barText()).includes('Verlauf aktiv'));
    expect(await main.command('get_history_config')).toMatchObject({ enabled: true });
  });
});
