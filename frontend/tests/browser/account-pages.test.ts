// The account, privacy and about pages in the real program's main window, in Chromium, against the
// fake API server: the signed-in account and the server's failures, the cloud statistics with their
// consent, the privacy documents, the version and the manual update check, the support mail, the
// sign-out and a key the server revoked. One program for the file; the tests follow one user.
import type { Browser, BrowserContext, Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { keepScreenshot, newContext, recorded, until } from './helpers';
import { launchBrowser } from './launch';
import { EMAIL, NAME, openSignedIn, PASSWORD, showPage as goTo, type MainWindow } from './main-window';
import { unexpectedProblems } from './pages-rig';
import { startFakeApiServer, startProgram, type FakeApiServer, type Program } from './program';

let fake: FakeApiServer;
let program: Program;
let browser: Browser;
let context: BrowserContext;
let main: MainWindow;
let key: string;

beforeAll(async () => {
  [fake, browser] = await Promise.all([startFakeApiServer(), launchBrowser()]);
  program = await startProgram(fake);
  context = await newContext(browser, { viewport: { width: 920, height: 640 } });
  main = await openSignedIn(context, fake, program);
  key = await main.command<string>('get_kestavion_api_key');
});

afterAll(async () => {
  await context?.close();
  await Promise.all([browser?.close(), program?.stop(), fake?.stop()]);
});

afterEach(async () => {
  expect((await recorded(main.page)).violations).toEqual([]);
});

const button = (scope: Page | Locator, name: string) => scope.getByRole('button', { name, exact: true });
const message = () => main.page.locator('.konto__message');
const opened = () => program.control.op<string[]>('opened');
const accountRequests = async () => (await fake.requests()).filter((r) => r.path === '/account/me');
const login = () => main.page.getByRole('heading', { name: 'Schön, dass du da bist' });

describe('the account page', () => {
  it('shows the account the key belongs to and opens the customer portal', async () => {
    const { page } = main;
    const before = (await accountRequests()).length;
    await goTo(page, 'Konto');
    await page.getByText(NAME).waitFor();
    expect(await page.locator('.konto__card').innerText()).toMatch(new RegExp(`Name\\s+${NAME}\\s+E-Mail\\s+${EMAIL}`));
    const requests = await accountRequests();
    expect(requests).toHaveLength(before + 1);
    expect(requests.at(-1)!.headers).toContainEqual(['Authorization', `Bearer ${key}`]);
    await keepScreenshot(page, 'konto');

    await button(page, 'Kundenbereich öffnen').click();
    await until('the portal', async () => (await opened()).includes('https://portal.kestavion.example'));

    // An address not confirmed yet (the server's account changes; the next visit shows it).
    await fake.control('/__fake/account/add', { email: EMAIL, password: PASSWORD, name: '<i>Ada</i>', verified: false });
    await goTo(page, 'Übersicht');
    await goTo(page, 'Konto');
    await page.getByText('nicht bestätigt').waitFor();
    expect(await page.getByText('<i>Ada</i>').count()).toBe(1);
    await keepScreenshot(page, 'konto-unconfirmed');
    await fake.control('/__fake/account/add', { email: EMAIL, password: PASSWORD, name: NAME, verified: true });
    expect(unexpectedProblems(main)).toEqual([]);
  });

  it("explains the server's failures and keeps the key", async () => {
    const { page } = main;
    // Each row: the server's answers and the message.
    const cases: [Record<string, unknown>[], string][] = [
      [[{ status: 500, json: { error: 'internal' } }], 'Server-Fehler (500). Versuch es gleich nochmal.'],
      [[{ status: 503, body: '<html>Wartung</html>', content_type: 'text/html' }], 'Server-Fehler (503). Versuch es gleich nochmal.'],
      [[{ status: 200, malformed_json: true }], 'Keine Verbindung zum Konto-Server.'],
      // The page follows no redirect.
      [[{ status: 302, headers: { Location: 'http://127.0.0.1:9/account/me' } }], 'Keine Verbindung zum Konto-Server.'],
      // The browser tries a dropped request once more on a fresh connection.
      [[{ drop: true }, { drop: true }], 'Keine Verbindung zum Konto-Server.'],
    ];
    for (const [replies, text] of cases) {
      await goTo(page, 'Übersicht');
      await fake.script('GET', '/account/me', replies);
      await goTo(page, 'Konto');
      await until(text, async () => (await message().count()) === 1 && (await message().innerText()) === text);
      expect(await button(page, 'Abmelden').count()).toBe(0);
      if (text.startsWith('Server-Fehler (500)')) await keepScreenshot(page, 'konto-server-error');
    }
    // A dropped answer the browser did not ask again for is used up by the next visits.
    for (let visit = 0; visit < 3 && (await button(page, 'Abmelden').count()) === 0; visit++) {
      await goTo(page, 'Übersicht');
      await goTo(page, 'Konto');
      await until('an answer', async () => (await page.locator('.konto__waiting').count()) === 0);
    }
    await button(page, 'Abmelden').waitFor();
    expect(await main.command('get_kestavion_api_key')).toBe(key);
    expect(unexpectedProblems(main, '/account/me')).toEqual([]);
    main.problems.length = 0;
  });
});

describe('the privacy page', () => {
  it('asks before the cloud statistics are switched on, and not before they are switched off', async () => {
    const { page } = main;
    await goTo(page, 'Datenschutz');
    const statistics = page.getByRole('switch', { name: 'Cloud-Statistik (Web-Dashboard)' });
    await page.getByText('Hosting in der EU').waitFor();
    expect(await page.getByRole('tab', { name: 'Einstellungen' }).getAttribute('aria-selected')).toBe('true');
    expect(await statistics.getAttribute('aria-checked')).toBe('false');
    await keepScreenshot(page, 'privacy');

    await statistics.click();
    const consent = page.getByRole('dialog');
    await consent.getByText('an deinen Account auf kestavion.example. Damit siehst du').waitFor();
    await keepScreenshot(page, 'privacy-consent');
    await page.keyboard.press('Escape');
    expect(await statistics.getAttribute('aria-checked')).toBe('false');
    expect(await main.command('get_usage_cloud_sync')).toBe(false);

    await statistics.click();
    await button(consent, 'Aktivieren').click();
    await until('the flag', async () => (await main.command('get_usage_cloud_sync')) === true);
    expect(await statistics.getAttribute('aria-checked')).toBe('true');

    // The next visit reads it again; switching off needs no consent.
    await goTo(page, 'Übersicht');
    await goTo(page, 'Datenschutz');
    await until('the stored flag', async () => (await statistics.getAttribute('aria-checked')) === 'true');
    await statistics.click();
    expect(await consent.count()).toBe(0);
    await until('the flag off', async () => (await main.command('get_usage_cloud_sync')) === false);
  });

  it('opens the privacy documents in the browser', async () => {
    const { page } = main;
    await page.getByRole('tab', { name: 'Dokumente' }).click();
    await keepScreenshot(page, 'privacy-documents');
    await button(page, 'Datenschutzerklärung öffnen').click();
    await button(page, 'AVV im Kundenbereich').click();
    await until('both documents', async () => {
      const urls = await opened();
      return urls.includes('https://www.kestavion.example/datenschutz') && urls.includes('https://portal.kestavion.example/datenschutz');
    });
    expect(unexpectedProblems(main)).toEqual([]);
  });
});

describe('the about page', () => {
  it('shows the version, checks for updates on request and links the support mail', async () => {
    const { page } = main;
    await goTo(page, 'Über', 'Über Kestavion');
    await page.getByText('v0.7.2', { exact: true }).first().waitFor();
    expect(await page.locator('.about-card__version').textContent()).toBe('v0.7.2');

    // The server's manifest names the running version: nothing newer.
    await fake.answer('GET', '/update/windows/latest.json', { json: { version: '0.7.2', notes: '', package: { url: 'http://127.0.0.1:9/x.exe', signature: 'x' } } });
    await button(page, 'Auf Updates prüfen').click();
    await page.getByText('Du bist auf dem neuesten Stand').waitFor();
    await keepScreenshot(page, 'about');

    await fake.answer('GET', '/update/windows/latest.json', { status: 500, body: 'kaputt', content_type: 'text/plain' });
    await button(page, 'Auf Updates prüfen').click();
    await page.locator('.update-state--err').getByText('Update-Prüfung fehlgeschlagen', { exact: false }).waitFor();

    await page.getByText('Feedback & Fehler melden').click();
    await until('the mail', async () => (await opened()).includes('mailto:hilfe@kestavion.example?subject=Kestavion%20Feedback'));
    expect(unexpectedProblems(main)).toEqual([]);
  });
});

describe('leaving the account', () => {
  it('signs out after the question: the key is cleared and the page starts again at the login', async () => {
    const { page } = main;
    await page.evaluate(() => sessionStorage.setItem('kestavion:autoLoginShown', '1'));
    await goTo(page, 'Konto');
    await button(page, 'Abmelden').click();
    await page.getByRole('dialog').getByText('Wirklich abmelden?').waitFor();
    await keepScreenshot(page, 'konto-logout');
    await button(page.getByRole('dialog'), 'Bleiben').click();
    expect(await main.command('get_kestavion_api_key')).toBe(key);

    const requestsBefore = (await fake.requests()).length;
    await button(page, 'Abmelden').click();
    await button(page.getByRole('dialog'), 'Abmelden').click();
    await page.getByText('Abgemeldet. App wird neu geladen.').waitFor();
    await login().waitFor();
    expect(await main.command('get_kestavion_api_key')).toBeNull();
    // Nothing went to the server (the frame's own update check aside); the run's log-in offers stay used up.
    const sent = (await fake.requests()).slice(requestsBefore).filter((r) => r.path !== '/update/windows/latest.json');
    expect(sent).toEqual([]);
    expect(await page.evaluate(() => sessionStorage.getItem('kestavion:autoLoginShown'))).toBe('1');
  });

  it('clears a key the server revoked and goes to the login', async () => {
    await main.page.close();
    main = await openSignedIn(context, fake, program);
    const { page } = main;
    const second = await main.command<string>('get_kestavion_api_key');
    expect(second).not.toBe(key);
    await fake.control('/__fake/account/revoke', { apiKey: second });
    await goTo(page, 'Konto');
    await page.getByText('Diese Anmeldung ist nicht mehr gültig. Du wirst zum Login geleitet.').waitFor();
    await keepScreenshot(page, 'konto-revoked');
    await login().waitFor();
    expect(await main.command('get_kestavion_api_key')).toBeNull();
    expect(unexpectedProblems(main, '/account/me')).toEqual([]);
  });
});
