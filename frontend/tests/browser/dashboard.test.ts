// The overview, the presets and the translator page in the real program's main window, in a
// Chromium on a profile of its own (as the program's launcher starts it), with real dictations on
// the virtual desktop: the statistics after dictations, the statistics pill's choice across a
// restart of the program on the same port, and styles and translation changing what the next
// dictation types. The tests follow one user in order.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { dictate, speak, type Speech } from './dictation-rig';
import { keepScreenshot, recordPages, recorded, until } from './helpers';
import { launchPersistent } from './launch';
import { openSignedIn, showPage, type MainWindow } from './main-window';
import { startFakeApiServer, startProgram, type FakeApiServer, type Program, type RecordedRequest } from './program';

const SENTENCE = 'hallo das ist ein kurzer test';
const WORDS = 6;
const WINDOW = { width: 1100, height: 820 };
// Four dictations of an earlier year: the pill needs one more.
const EARLIER = [
  { ts: Date.UTC(2023, 4, 2, 9), w: 120, a: 40 },
  { ts: Date.UTC(2023, 4, 3, 9), w: 80, a: 25 },
  { ts: Date.UTC(2023, 4, 4, 9), w: 200, a: 70 },
  { ts: Date.UTC(2023, 4, 5, 9), w: 1000, a: 300 },
];
const EARLIER_WORDS = EARLIER.reduce((sum, e) => sum + e.w, 0);

let folder: string;
let port: number;
let fake: FakeApiServer;
let program: Program;
let context: BrowserContext;
let main: MainWindow;
let speech: Speech;

// A port free at this moment, for both runs of the program.
function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port: chosen } = server.address() as { port: number };
      server.close(() => resolve(chosen));
    });
  });
}

async function startAll() {
  program = await startProgram(fake, { folder, port });
  context = await recordPages(await launchPersistent(join(folder, 'profile'), { viewport: WINDOW }));
  main = await openSignedIn(context, fake, program);
}

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), 'kestavion-overview-'));
  mkdirSync(join(folder, 'Kestavion'));
  writeFileSync(join(folder, 'Kestavion', 'stats.jsonl'), EARLIER.map((e) => JSON.stringify(e) + '\n').join(''));
  port = await freePort();
  fake = await startFakeApiServer();
  await fake.transcribe(SENTENCE);
  await startAll();
  speech = speak(SENTENCE);
});

afterAll(async () => {
  speech?.remove();
  await context?.close();
  await program?.stop();
  await fake?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

afterEach(async () => {
  expect((await recorded(main.page)).violations).toEqual([]);
});

const cards = (page: Page) =>
  page.locator('.usage__card').evaluateAll((all) => all.map((c) => (c as HTMLElement).innerText.replace(/\s+/g, ' ')));
const statsPill = (page: Page) => page.getByRole('button', { name: /schneller als Tippen|Sprechtempo|Diktate gemacht/ });
const pillText = async (page: Page) => (await statsPill(page).textContent())!.replace(/\s+/g, ' ').trim();
const chatRequests = async () => (await fake.requests()).filter((r) => r.path === '/proxy/chat/completions');
const systemPrompt = (request: RecordedRequest) =>
  (JSON.parse(request.body) as { messages: { role: string; content: string }[] }).messages.find((m) => m.role === 'system')
    ?.content ?? '';
const chatAnswer = (content: string) =>
  fake.answer('POST', '/proxy/chat/completions', {
    json: { id: 'chatcmpl-fake', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }] },
  });
const NOTEPAD = { title: 'Unbenannt - Editor', image_path: 'C:\\Windows\\notepad.exe' };
const OUTLOOK = { title: 'Posteingang - Outlook', image_path: 'C:\\Program Files\\Microsoft Office\\root\\Office16\\OUTLOOK.EXE' };

describe('the overview', () => {
  it('shows the statistics, and after a real dictation the detection, the new numbers and the pill', async () => {
    const { page } = main;
    await until('the statistics', async () => (await cards(page)).length === 3);
    expect(await cards(page)).toEqual([
      'Heute 0 s gewonnen 0 Wörter diktiert',
      'Diese Woche 0 s gewonnen 0 Wörter diktiert',
      expect.stringMatching(/^Gesamt \d+ Min gewonnen 1\.400 Wörter diktiert$/),
    ]);
    expect(await page.getByText('vs. 45 WPM Tippen').count()).toBe(1);
    expect(await statsPill(page).count()).toBe(0);
    expect(await page.getByTestId('dashboard-status').innerText()).toBe('Kein Mikrofon');
    await page.getByText('Auto-Erkennung aktiv. Ein Klick setzt den Fallback-Stil.').waitFor();
    await keepScreenshot(page, 'dashboard');

    // Auto-detection picks the plain style for an editor: the transcript is typed as it came.
    await dictate(
      program.control,
      speech,
      SENTENCE + ' ',
      async () => {
        await page.getByTestId('dashboard-status').filter({ hasText: 'Bereit' }).waitFor();
        await page.getByTestId('dashboard-detected').waitFor();
      },
      { window: NOTEPAD },
    );
    expect(await page.getByTestId('dashboard-detected').innerText()).toBe('Automatisch erkannt: Notiz');
    await until('the new numbers', async () => (await cards(page))[0]?.endsWith(`${WORDS} Wörter diktiert`) ?? false);
    const stats = await main.command<{ today: { words: number }; total: { words: number; dictations: number } }>('get_usage_stats', {});
    expect(stats.today.words).toBe(WORDS);
    expect(stats.total).toMatchObject({ words: EARLIER_WORDS + WORDS, dictations: 5 });
    expect((await cards(page))[2]).toMatch(/1\.406 Wörter diktiert$/);

    // From five dictations on: the pill, one view per click.
    await statsPill(page).waitFor();
    expect(await pillText(page)).toMatch(/^\d+\.\d× schneller als Tippen ›$/);
    await keepScreenshot(page, 'dashboard-after-dictation');
    await statsPill(page).click();
    expect(await pillText(page)).toMatch(/^Sprechtempo: \d+ WPM ›$/);
    expect(await page.evaluate(() => localStorage.getItem('kestavion:stats-pill'))).toBe('1');
    expect(main.problems).toEqual([]);
  });

  it("keeps the pill's choice across a restart of the program on the same port", async () => {
    expect(await program.quit()).toBe(0);
    await context.close();
    await program.stop();
    await startAll();
    const { page } = main;
    await statsPill(page).waitFor();
    expect(await pillText(page)).toMatch(/^Sprechtempo: \d+ WPM ›$/);
    await statsPill(page).click();
    expect(await pillText(page)).toBe('5 Diktate gemacht ›');
  });
});

describe('styles and translation', () => {
  it('changes the style of the next dictation, and the automatic choice never undoes a chosen fallback', async () => {
    const { page } = main;
    await showPage(page, 'Presets');
    const cardsOf = page.locator('.preset');
    const card = (name: RegExp) => cardsOf.filter({ has: page.locator('.preset__name', { hasText: name }) });
    await until('the cards', async () => (await cardsOf.count()) === 4);
    const autoSwitch = page.getByRole('switch', { name: 'Stil automatisch wählen' });
    await autoSwitch.waitFor();
    expect(await autoSwitch.getAttribute('aria-checked')).toBe('true');
    await keepScreenshot(page, 'presets');

    // The card stores the fallback; switching the automatic choice off keeps it.
    await card(/^Roh/).click();
    await card(/^Roh/).locator('.pill').filter({ hasText: 'aktiv' }).waitFor();
    await autoSwitch.click();
    await until('the switch off', async () => (await autoSwitch.getAttribute('aria-checked')) === 'false');
    expect(await main.command('get_app_styles')).toMatchObject({ auto_detect: false, default: 'roh', email: 'email-de', editor: 'roh' });

    // A rewriting style: the next dictation goes through the chat model.
    await card(/^Standard/).click();
    await until('the active card', async () => (await main.command('get_active_persona')) === 'standard');
    await chatAnswer('Hallo, das ist ein kurzer Test.');
    const before = (await chatRequests()).length;
    await dictate(program.control, speech, 'Hallo, das ist ein kurzer Test. ', undefined, { window: NOTEPAD });
    expect(await chatRequests()).toHaveLength(before + 1);
    await keepScreenshot(page, 'presets-standard');

    // The plain style: no request, the transcript as it came.
    await card(/^Roh/).click();
    await until('the active card', async () => (await main.command('get_active_persona')) === 'roh');
    await dictate(program.control, speech, SENTENCE + ' ', undefined, { window: NOTEPAD });
    expect(await chatRequests()).toHaveLength(before + 1);

    // Automatic choice on: a mail program gets the e-mail style, and the overview names it.
    await autoSwitch.click();
    await until('the switch on', async () => (await autoSwitch.getAttribute('aria-checked')) === 'true');
    expect(await main.command('get_app_styles')).toMatchObject({ auto_detect: true, default: 'roh' });
    await showPage(page, 'Übersicht');
    await chatAnswer('Hallo,\n\ndas ist ein kurzer Test.\n\nViele Grüße');
    await dictate(program.control, speech, 'Hallo,\n\ndas ist ein kurzer Test.\n\nViele Grüße ', undefined, { window: OUTLOOK });
    const mail = (await chatRequests()).at(-1)!;
    expect(systemPrompt(mail)).toContain('E-Mail');
    expect(await page.getByTestId('dashboard-detected').innerText()).toBe('Automatisch erkannt: E-Mail');
    await page.getByRole('radio', { name: /E-Mail/, checked: true }).waitFor();
    await keepScreenshot(page, 'dashboard-detected-email');
    expect(main.problems).toEqual([]);
  });

  it('translates the next dictations while the translator is on, and refuses equal languages', async () => {
    const { page } = main;
    await showPage(page, 'Übersetzen');
    const translator = page.getByRole('switch', { name: 'Übersetzer aktiv' });
    await translator.waitFor();
    expect(await page.getByTestId('translate-status').innerText()).toBe('Hotkey-Diktate laufen über den normalen Preset-Stil.');
    expect(await page.getByLabel('Zielsprache').locator('option').allTextContents()).not.toContain('Automatisch erkennen');
    await keepScreenshot(page, 'translate-off');

    // Each change waits for the one before: the page sends its record as it holds it.
    const status = (text: string) => until(text, async () => (await page.getByTestId('translate-status').innerText()) === text);
    await translator.click();
    await status('Nächstes Diktat wird übersetzt: Automatisch erkennen → Deutsch');
    await page.getByLabel('Zielsprache').selectOption('en');
    await status('Nächstes Diktat wird übersetzt: Automatisch erkennen → Englisch');
    await page.getByLabel('Quellsprache').selectOption('de');
    await status('Nächstes Diktat wird übersetzt: Deutsch → Englisch');
    expect(await main.command('get_translate_config')).toEqual({ enabled: true, source: 'de', target: 'en' });
    await keepScreenshot(page, 'translate-on');

    await chatAnswer('Hello, this is a short test.');
    await dictate(program.control, speech, 'Hello, this is a short test. ', undefined, { window: NOTEPAD });
    expect(systemPrompt((await chatRequests()).at(-1)!)).toContain('ÜBERSETZER');

    // Equal languages: the program refuses, the stored record stays.
    await page.getByLabel('Zielsprache').selectOption('de');
    await page.getByRole('alert').filter({ hasText: 'Quell- und Zielsprache duerfen nicht identisch sein.' }).waitFor();
    expect(await page.getByLabel('Zielsprache').inputValue()).toBe('en');
    expect(await main.command('get_translate_config')).toEqual({ enabled: true, source: 'de', target: 'en' });
    await keepScreenshot(page, 'translate-refused');

    // Off again: the style decides (the editor's plain style).
    await translator.click();
    await until('the translator off', async () => (await main.command<{ enabled: boolean }>('get_translate_config')).enabled === false);
    const requests = (await chatRequests()).length;
    await dictate(program.control, speech, SENTENCE + ' ', undefined, { window: NOTEPAD });
    expect(await chatRequests()).toHaveLength(requests);
    expect(main.problems).toEqual([]);
  });
});
