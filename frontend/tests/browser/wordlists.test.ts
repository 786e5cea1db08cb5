// The dictionary and text snippets pages of two real programs (two devices: two data folders, one
// account with a key each) in Chromium, against the fake API server and its sync server: the lists'
// main paths and error texts, the sync set-up with the recovery code, the once-per-run log-in offer
// on the second device, pushes and pulls seen on both pages, the snippets vault, and a server error
// during sync. The tests follow the two devices in order.
import { readFileSync } from 'node:fs';
import type { Browser, BrowserContext, Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { keepScreenshot, newContext, recorded, until } from './helpers';
import { launchBrowser } from './launch';
import { openSignedIn, PASSWORD, showPage as goTo, type MainWindow } from './main-window';
import { unexpectedProblems } from './pages-rig';
import { startFakeApiServer, startProgram, type FakeApiServer, type Program } from './program';
const WINDOW = { width: 920, height: 680 };
const CODE = /^[0-9A-Z]{4}(?:-[0-9A-Z]{4}){5}$/;

interface Device {
  program: Program;
  context: BrowserContext;
  main: MainWindow;
  key: string;
}

let fake: FakeApiServer;
let browser: Browser;
let a: Device;
let b: Device;

async function startDevice(): Promise<Device> {
  const program = await startProgram(fake);
  const context = await newContext(browser, { viewport: WINDOW, acceptDownloads: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: program.origin });
  const main = await openSignedIn(context, fake, program);
  const key = await main.command<string>('get_kestavion_api_key');
  return { program, context, main, key };
}

beforeAll(async () => {
  [fake, browser] = await Promise.all([startFakeApiServer(), launchBrowser()]);
  // One after the other: the first makes the account, the second signs in to it as well.
  a = await startDevice();
  b = await startDevice();
});

afterAll(async () => {
  await Promise.all([a?.context.close(), b?.context.close()]);
  await Promise.all([browser?.close(), a?.program.stop(), b?.program.stop()]);
  await fake?.stop();
});

afterEach(async () => {
  for (const device of [a, b]) {
    for (const page of device.context.pages()) expect((await recorded(page)).violations).toEqual([]);
  }
});

const button = (scope: Page | Locator, name: string) => scope.getByRole('button', { name, exact: true });
const syncSwitch = (page: Page, name = 'Wörterbuch-Sync') => page.getByRole('switch', { name, exact: true });
const dialog = (page: Page) => page.getByRole('dialog');
const banner = (page: Page) => page.locator('.error-banner');
const entries = (page: Page) => page.getByTestId('dictionary-entry');
const entryTexts = async (page: Page) =>
  (await entries(page).locator('.entry__texts').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
const syncLabel = (page: Page) => page.locator('.sync-bar__label');
const syncTime = (page: Page) => page.locator('.sync-bar__time');
const vaults = async (key: string) =>
  (await fake.control<Record<string, { keys: unknown; vaults: { id: string; type: string; version: number }[] }>>('/__fake/sync/state'))[key];

const addForm = (page: Page) => page.locator('.add-form');

async function addEntry(page: Page, from: string, to: string) {
  await addForm(page).getByLabel('Diktiert als').fill(from);
  await addForm(page).getByLabel('Ersetzen mit').fill(to);
  await addForm(page).getByLabel('Ersetzen mit').press('Enter');
  await entries(page).filter({ hasText: to }).first().waitFor();
}

async function revisit(page: Page, label: string) {
  await goTo(page, 'Übersicht');
  await goTo(page, label);
}

describe('the dictionary on the first device', () => {
  it('adds, finds, edits, switches and deletes entries, and shows the errors of the program', async () => {
    const { page } = a.main;
    await goTo(page, 'Wörterbuch');
    await page.getByText('Noch keine Einträge').waitFor();
    expect(await syncLabel(page).innerText()).toBe('Wörterbuch ist nur auf diesem Gerät');
    expect(await syncSwitch(page).getAttribute('aria-checked')).toBe('false');
    // No search without entries.
    expect(await button(page, 'Wörterbuch durchsuchen').count()).toBe(0);
    await keepScreenshot(page, 'dictionary-empty');

    // Blank texts are not sent.
    await addForm(page).getByLabel('Diktiert als').fill('   ');
    await addForm(page).getByLabel('Ersetzen mit').fill('x');
    expect(await button(page, 'Hinzufügen').isDisabled()).toBe(true);

    await addEntry(page, '  Kestafion ', 'Kestavion');
    expect(await addForm(page).getByLabel('Diktiert als').inputValue()).toBe('');
    await addEntry(page, 'gitt hab', 'GitHub');
    await addEntry(page, 'ei fon', '<b>iPhone</b>');
    // Newest first among entries without hits; texts are shown as typed, never as markup.
    expect(await entryTexts(page)).toEqual(['ei fon <b>iPhone</b>', 'gitt hab GitHub', 'Kestafion Kestavion']);
    expect(await page.locator('.entry b').count()).toBe(0);
    const stored = await a.main.command<{ from: string; to: string }[]>('list_dictionary');
    expect(stored.map((e) => [e.from, e.to])).toEqual([
      ['Kestafion', 'Kestavion'],
      ['gitt hab', 'GitHub'],
      ['ei fon', '<b>iPhone</b>'],
    ]);

    // The search: trimmed, any case, in both texts; the count while it hides something.
    await button(page, 'Wörterbuch durchsuchen').click();
    await page.getByRole('searchbox', { name: 'Wörterbuch durchsuchen' }).fill('  GITHUB ');
    expect(await entryTexts(page)).toEqual(['gitt hab GitHub']);
    await page.getByText('1 / 3 sichtbar').waitFor();
    await keepScreenshot(page, 'dictionary-search');
    await page.getByRole('searchbox', { name: 'Wörterbuch durchsuchen' }).fill('Zebra ');
    await page.getByText('Keine Treffer').waitFor();
    await page.getByText('Nichts gefunden zu „Zebra ". Tippe einen anderen Suchbegriff').waitFor();
    await page.getByRole('searchbox', { name: 'Wörterbuch durchsuchen' }).press('Escape');
    await until('all entries', async () => (await entries(page).count()) === 3);

    // Edit: Enter in a field saves.
    await button(entries(page).filter({ hasText: 'GitHub' }), 'Bearbeiten').click();
    const editor = page.locator('.entry__edit');
    expect(await editor.getByLabel('Diktiert als').inputValue()).toBe('gitt hab');
    await editor.getByLabel('Ersetzen mit').fill('GitHub Inc.');
    await keepScreenshot(page, 'dictionary-edit');
    await editor.getByLabel('Ersetzen mit').press('Enter');
    await entries(page).filter({ hasText: 'GitHub Inc.' }).locator('.entry__texts').waitFor();

    // The entry switch: the entry stays, dimmed, and so it is stored.
    const iphone = entries(page).filter({ hasText: 'iPhone' });
    await iphone.getByRole('switch', { name: 'Aktiv' }).click();
    await iphone.getByRole('switch', { name: 'Deaktiviert' }).waitFor();
    expect(await iphone.evaluate((e) => getComputedStyle(e).opacity)).toBe('0.55');
    const after = await a.main.command<{ id: string; to: string; enabled: boolean }[]>('list_dictionary');
    expect(after.map((e) => [e.to, e.enabled])).toEqual([
      ['Kestavion', true],
      ['GitHub Inc.', true],
      ['<b>iPhone</b>', false],
    ]);
    await keepScreenshot(page, 'dictionary-list');

    // Delete after the question; cancelling keeps the entry.
    await button(iphone, 'Löschen').click();
    await dialog(page).getByText('„ei fon" → „<b>iPhone</b>" wird unwiderruflich aus dem Wörterbuch entfernt.').waitFor();
    await keepScreenshot(page, 'dictionary-delete');
    await button(dialog(page), 'Abbrechen').click();
    expect(await entries(page).count()).toBe(3);
    await button(iphone, 'Löschen').click();
    await button(dialog(page), 'Löschen').click();
    await until('the entry to go', async () => (await entries(page).count()) === 2);

    // An entry removed behind the page's back: each change is refused with the program's text.
    const gone = after.find((e) => e.to === 'GitHub Inc.')!;
    await a.main.command('remove_dictionary_entry', { id: gone.id });
    const stale = entries(page).filter({ hasText: 'GitHub Inc.' });
    await stale.getByRole('switch', { name: 'Aktiv' }).click();
    await banner(page).getByText(`Status-Wechsel fehlgeschlagen: dictionary update: entry not found: ${gone.id}`).waitFor();
    expect(await stale.getByRole('switch').getAttribute('aria-checked')).toBe('true');
    await button(stale, 'Löschen').click();
    await button(dialog(page), 'Löschen').click();
    await banner(page).getByText(`Löschen fehlgeschlagen: dictionary remove: entry not found: ${gone.id}`).waitFor();
    await keepScreenshot(page, 'dictionary-error');
    // The next load clears the error and shows the list as stored.
    await revisit(page, 'Wörterbuch');
    await until('the stored list', async () => (await entries(page).count()) === 1);
    expect(await banner(page).count()).toBe(0);
    expect(unexpectedProblems(a.main)).toEqual([]);
  });

  it('sets sync up through the switch and shows the recovery code once', async () => {
    const { page } = a.main;
    await syncSwitch(page).click();
    await dialog(page).getByRole('heading', { name: 'Login-Passwort bestätigen' }).waitFor();
    const password = dialog(page).getByLabel('Login-Passwort');
    await password.fill(PASSWORD);
    // Enter does not submit.
    await password.press('Enter');
    expect(await button(dialog(page), 'Bestätigen').isEnabled()).toBe(true);
    await keepScreenshot(page, 'dictionary-sync-setup');
    await button(dialog(page), 'Bestätigen').click();
    const codeBox = page.getByRole('group', { name: 'Recovery-Code' });
    await codeBox.waitFor({ timeout: 120_000 });
    const code = (await codeBox.textContent()) ?? '';
    expect(code).toMatch(CODE);
    await keepScreenshot(page, 'dictionary-recovery-code');

    await page.keyboard.press('Escape');
    await page.mouse.click(8, 400);
    expect(await codeBox.isVisible()).toBe(true);
    expect(await button(page, 'Fertig').isDisabled()).toBe(true);

    // Copy through the granted clipboard; "Kopiert" for 2 s.
    await button(page, 'Kopieren').click();
    await button(page, 'Kopiert').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(code);
    await button(page, 'Kopieren').waitFor({ timeout: 10_000 });

    const [download] = await Promise.all([page.waitForEvent('download'), button(dialog(page), 'Speichern').click()]);
    expect(download.suggestedFilename()).toBe('kestavion-recovery-code.txt');
    expect(readFileSync(await download.path(), 'utf8')).toBe(code);

    // Printing: the page's own print dialog (stubbed and noted, no second window); the printout is
    // the code's sheet alone.
    await page.evaluate(() => {
      window.print = () => void (document.documentElement.dataset.printed = document.title);
    });
    await button(page, 'Drucken').click();
    expect(await page.evaluate(() => document.documentElement.dataset.printed)).toBe('Kestavion Wiederherstellungs-Code');
    const sheet = page.locator('.kv-print-sheet');
    expect(await sheet.isVisible()).toBe(false);
    await page.emulateMedia({ media: 'print' });
    expect(await sheet.locator('pre').textContent()).toBe(code);
    expect(await sheet.isVisible()).toBe(true);
    expect(await codeBox.isVisible()).toBe(false);
    await keepScreenshot(page, 'dictionary-recovery-print');
    await page.emulateMedia({ media: null });

    await page.getByLabel('Ich habe den Code sicher gespeichert').check();
    await button(page, 'Fertig').click();
    expect(await sheet.count()).toBe(0);
    await until('sync to show as active', async () => (await syncLabel(page).innerText()) === 'Sync aktiv');
    expect(await syncTime(page).innerText()).toBe('· jetzt');
    expect(await syncSwitch(page).getAttribute('aria-checked')).toBe('true');
    await button(page, 'Wiederherstellungs-Code').click();
    await until('the portal', async () =>
      (await a.program.control.op<string[]>('opened')).includes('https://portal.kestavion.example/konto#sync'),
    );
    await keepScreenshot(page, 'dictionary-sync-active');

    const server = await vaults(a.key);
    expect(server.keys).not.toBeNull();
    expect(server.vaults.map((v) => v.type)).toEqual(['personal']);
    expect(unexpectedProblems(a.main)).toEqual([]);
  });
});

describe('the second device', () => {
  it('offers the log-in once per run, explains a wrong password, and then shows the entries of the first', async () => {
    const { page } = b.main;
    await goTo(page, 'Wörterbuch');
    const prompt = dialog(page);
    await prompt.getByRole('heading', { name: 'Auf diesem Gerät anmelden' }).waitFor();
    await page
      .getByText('Sync ist auf deinem Account schon eingerichtet. Auf diesem Gerät anmelden, um das Wörterbuch auch hier zu nutzen.')
      .waitFor();
    expect(await page.evaluate(() => sessionStorage.getItem('kestavion:autoLoginShown'))).toBe('1');
    await prompt.getByLabel('Login-Passwort').fill('falsch');
    await button(prompt, 'Anmelden').click();
    await prompt
      .getByRole('alert')
      .getByText('Passwort scheint nicht zu passen. Falls du sicher bist dass es richtig ist, melde dich kurz ab und neu an, das hilft oft.')
      .waitFor({ timeout: 120_000 });
    expect(await prompt.getByLabel('Login-Passwort').inputValue()).toBe('falsch');
    await keepScreenshot(page, 'dictionary-login-wrong-password');
    await button(prompt, 'Abbrechen').click();
    expect(await syncSwitch(page).getAttribute('aria-checked')).toBe('false');

    // Not again in this run: neither on the next visit nor after the page starts again.
    await revisit(page, 'Wörterbuch');
    await page.reload();
    await page.getByRole('navigation', { name: 'Seiten' }).waitFor();
    await goTo(page, 'Wörterbuch');
    await page.getByText('Auf diesem Gerät anmelden, um das Wörterbuch auch hier zu nutzen.').waitFor();
    await new Promise((r) => setTimeout(r, 1000));
    expect(await dialog(page).count()).toBe(0);

    // The switch logs in with the password (this run holds no unlocked key).
    await syncSwitch(page).click();
    await prompt.getByLabel('Login-Passwort').fill(PASSWORD);
    await button(prompt, 'Anmelden').click();
    await until('the first device entries', async () => (await entryTexts(page)).join() === 'Kestafion Kestavion', 120_000);
    await until('sync to show as active', async () => (await syncLabel(page).innerText()) === 'Sync aktiv');
    expect(unexpectedProblems(b.main)).toEqual([]);
  });

  it('sees a push of one device on the other: by the pull of a visit, and by the automatic pull on an open page', async () => {
    const version = async () => (await vaults(a.key)).vaults[0].version;
    const before = await version();
    await addEntry(a.main.page, 'Tuwamo', 'TUVAMO');
    // The automatic push, five seconds after the change.
    await until('the push of the first device', async () => (await version()) > before);
    await revisit(b.main.page, 'Wörterbuch');
    await until('the entry on the second device', async () => (await entryTexts(b.main.page)).includes('Tuwamo TUVAMO'));

    // The first device's open page follows a change of the second by the automatic pull (every 15 s).
    await addEntry(b.main.page, 'Mama Koch', 'Mamakoch');
    await until('the entry on the first device', async () => (await entryTexts(a.main.page)).includes('Mama Koch Mamakoch'), 60_000);
    await until('the time of the last sync', async () => /^· (jetzt|vor \d+s)$/.test(await syncTime(a.main.page).innerText()));
    expect((await entryTexts(a.main.page)).sort()).toEqual((await entryTexts(b.main.page)).sort());
    await keepScreenshot(b.main.page, 'dictionary-second-device');
  });

  it('keeps both lists as they were when the server fails during sync', async () => {
    const [{ id }] = (await vaults(a.key)).vaults.filter((v) => v.type === 'personal');
    const before = { a: await entryTexts(a.main.page), b: await entryTexts(b.main.page) };
    const files = await Promise.all([a, b].map((d) => d.main.command<unknown[]>('list_dictionary')));

    // The push of the first device fails: its state shows it, its own list keeps the new entry.
    await fake.script('PUT', `/sync/vaults/${id}/data`, [{ status: 500, json: { error: 'internal' } }]);
    await addEntry(a.main.page, 'Serverfehler', 'Server-Fehler');
    await until('the failed push', async () => (await syncLabel(a.main.page).innerText()) === 'Sync-Fehler', 60_000);
    expect(await syncSwitch(a.main.page).getAttribute('aria-checked')).toBe('true');
    await keepScreenshot(a.main.page, 'dictionary-sync-error');
    expect(await entryTexts(a.main.page)).toEqual(['Serverfehler Server-Fehler', ...before.a]);

    // The next pull fails too (the visit's or an automatic one): the lists stay as they were.
    const pulls = async () => (await fake.requests()).filter((r) => r.method === 'GET' && r.path === `/sync/vaults/${id}/data`).length;
    const pullsBefore = await pulls();
    await fake.script('GET', `/sync/vaults/${id}/data`, [{ status: 500, json: { error: 'internal' } }]);
    await revisit(b.main.page, 'Wörterbuch');
    await until('the failed pull', async () => (await pulls()) > pullsBefore);
    expect(await entryTexts(b.main.page)).toEqual(before.b);
    expect(await b.main.command('list_dictionary')).toEqual(files[1]);
    expect((await a.main.command<unknown[]>('list_dictionary')).slice(0, files[0].length)).toEqual(files[0]);
    expect(unexpectedProblems(a.main)).toEqual([]);
    expect(unexpectedProblems(b.main)).toEqual([]);
  });
});

describe('the text snippets', () => {
  const snippets = (page: Page) => page.getByTestId('snippet');

  it('are added on the first device with the program refusing a short trigger, and synced with one click', async () => {
    const { page } = a.main;
    await goTo(page, 'Textbausteine');
    await page.getByText('Noch keine Textbausteine').waitFor();
    await page.getByText('Sync-Konto ist eingerichtet (vom Wörterbuch).', { exact: false }).waitFor();
    await keepScreenshot(page, 'snippets-empty');

    const form = addForm(page);
    await form.getByLabel('Trigger').fill('agb');
    await form.getByLabel('Ersetzen mit').fill('Es gelten unsere AGB.');
    await form.getByLabel('Trigger').press('Enter');
    await banner(page)
      .getByText('Hinzufügen fehlgeschlagen: snippets add: invalid snippet: Trigger ist zu kurz (mindestens 4 Zeichen)')
      .waitFor();
    expect(await form.getByLabel('Trigger').inputValue()).toBe('agb');
    await keepScreenshot(page, 'snippets-error');

    // Enter in the replacement makes a new line; in the trigger it submits. A success clears the error.
    await form.getByLabel('Trigger').fill('signatur');
    await form.getByLabel('Ersetzen mit').fill('Viele Grüße');
    await form.getByLabel('Ersetzen mit').press('Enter');
    await form.getByLabel('Ersetzen mit').pressSequentially('Ada   Beispiel');
    await form.getByLabel('Trigger').press('Enter');
    await snippets(page).first().waitFor();
    expect(await banner(page).count()).toBe(0);
    expect(await snippets(page).locator('.snippet__preview').textContent()).toBe('Viele Grüße Ada Beispiel');
    expect(await snippets(page).locator('.snippet__preview').getAttribute('title')).toBe('Viele Grüße\nAda   Beispiel');

    await syncSwitch(page, 'Textbausteine-Sync').click();
    await until('snippets sync to show as active', async () => (await syncLabel(page).innerText()) === 'Sync aktiv');
    expect(await dialog(page).count()).toBe(0);
    expect((await vaults(a.key)).vaults.map((v) => v.type)).toEqual(['personal', 'text_snippets']);
    await keepScreenshot(page, 'snippets-list');
    expect(unexpectedProblems(a.main)).toEqual([]);
  });

  it('come to the second device by its silent log-in, and an edit there comes back', async () => {
    const { page } = b.main;
    await goTo(page, 'Textbausteine');
    // The password login of the dictionary unlocked the account key for this run: no prompt.
    await until('the first device snippet', async () => (await snippets(page).count()) === 1);
    await until('snippets sync to show as active', async () => (await syncLabel(page).innerText()) === 'Sync aktiv');
    expect(await dialog(page).count()).toBe(0);
    expect(await page.evaluate(() => sessionStorage.getItem('kestavion:snippets:autoLoginShown'))).toBe('1');

    const card = snippets(page).first();
    await button(card, 'Bearbeiten').click();
    await card.locator('.snippet__edit').getByLabel('Ersetzen mit').fill('Beste Grüße\nAda');
    await keepScreenshot(page, 'snippets-edit');
    await button(card, 'Speichern').click();
    await until('the edit', async () => (await card.locator('.snippet__preview').textContent()) === 'Beste Grüße Ada');

    // Back on the first device: the automatic push and pull bring it.
    await until(
      'the edit on the first device',
      async () => (await snippets(a.main.page).locator('.snippet__preview').textContent()) === 'Beste Grüße Ada',
      60_000,
    );
    expect(unexpectedProblems(b.main)).toEqual([]);
  });

  it('are switched off after the question, and the list stays', async () => {
    const { page } = a.main;
    await syncSwitch(page, 'Textbausteine-Sync').click();
    await dialog(page).getByText('Deine Textbausteine bleiben lokal erhalten').waitFor();
    await keepScreenshot(page, 'snippets-sync-off');
    await button(dialog(page), 'Deaktivieren').click();
    await until('snippets sync off', async () => (await syncLabel(page).innerText()) === 'Textbausteine nur auf diesem Gerät');
    await page.getByText('Auf diesem Gerät anmelden, um die Textbausteine auch hier zu nutzen.').waitFor();
    expect(await snippets(page).count()).toBe(1);
  });
});
