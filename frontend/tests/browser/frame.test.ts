// A newcomer in the real program's main window, in Chromium, against the fake API server: the
// login screen with its refusals, a login, the first-run wizard to the end (hotkey test, sync
// set-up, recovery code), the frame with its sidebar and pages, the title bar's window operations,
// and a key the server revoked. One program for the file: the tests follow one user in order.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { invokeAs, keepScreenshot, newContext, openWindow, recorded, until, type Opened } from './helpers';
import { launchBrowser } from './launch';
import { startFakeApiServer, startProgram, type FakeApiServer, type Program } from './program';

const EMAIL = 'ada@beispiel.de';
const PASSWORD = 'Richtig-geheim 1';
const UNVERIFIED = 'neu@beispiel.de';
const WINDOW = { width: 920, height: 640 };

let fake: FakeApiServer;
let program: Program;
let browser: Browser;
let context: BrowserContext;
let main: Opened & { secret: string };

interface AccountState {
  email: string;
  keys: { apiKey: string; deviceName: string; revoked: boolean }[];
}

const accounts = () => fake.control<AccountState[]>('/__fake/account/state');
const command = async (cmd: string, args: object = {}) => {
  const reply = await invokeAs(main.page, program.origin, main.secret, cmd, args);
  if (!reply.ok) throw new Error(`${cmd}: ${reply.error}`);
  return reply.value;
};
const accountRequests = async () => (await fake.requests()).filter((r) => r.path === '/account/me');

beforeAll(async () => {
  fake = await startFakeApiServer();
  await fake.control('/__fake/account/add', { email: EMAIL, password: PASSWORD, name: 'Ada Beispiel' });
  await fake.control('/__fake/account/add', { email: UNVERIFIED, password: PASSWORD, verified: false });
  [program, browser] = await Promise.all([startProgram(fake), launchBrowser()]);
  context = await newContext(browser, { viewport: WINDOW, acceptDownloads: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: program.origin });
  main = await openWindow(context, program.control, 'main');
});

afterAll(async () => {
  await context?.close();
  await Promise.all([browser?.close(), program?.stop(), fake?.stop()]);
});

// No screen of this file may meet the content policy, nor log an error it did not expect.
afterEach(async () => {
  expect((await recorded(main.page)).violations).toEqual([]);
});

const field = (page: Page, label: string) => page.getByLabel(label, { exact: true });
const button = (page: Page, name: string | RegExp) => page.getByRole('button', { name, exact: typeof name === 'string' });

async function submitLogin(email: string, password: string) {
  await field(main.page, 'E-Mail').fill(email);
  await field(main.page, 'Passwort').fill(password);
  await button(main.page, 'Anmelden').click();
}

describe('a newcomer', () => {
  it('sees the login at once, without asking the server, and gets each refusal explained', async () => {
    const { page } = main;
    await page.getByRole('heading', { name: 'Schön, dass du da bist' }).waitFor();
    expect(await accountRequests()).toEqual([]);
    await keepScreenshot(page, 'login');

    // The portal's pages and the maker's site open in the default browser.
    await button(page, 'Passwort vergessen?').click();
    await button(page, 'Noch keinen Account? Registrieren').click();
    await button(page, 'TUVAMO').click();
    await until('three pages opened', async () => (await program.control.op<string[]>('opened')).length === 3);
    expect(await program.control.op('opened')).toEqual([
      'https://portal.kestavion.example/passwort-vergessen',
      'https://portal.kestavion.example/registrieren',
      'https://www.kestavion.example',
    ]);

    // Nothing to send while a field is empty, not even by Enter.
    await field(page, 'E-Mail').fill(EMAIL);
    expect(await button(page, 'Anmelden').isDisabled()).toBe(true);
    await field(page, 'E-Mail').press('Enter');

    // Each row: what the server does, and the message shown (the fields stay filled and enabled).
    const cases: [string, string, Record<string, unknown> | null, string][] = [
      ['wrong password', EMAIL, null, 'E-Mail oder Passwort stimmt nicht.'],
      ['unconfirmed address', UNVERIFIED, null, 'Bitte bestätige zuerst deine E-Mail-Adresse (Link in der Willkommens-Mail).'],
      ['server down', EMAIL, { drop: true }, 'Keine Verbindung zum Kestavion-Server. Prüf deine Internet-Verbindung.'],
      ['an HTML error page', EMAIL, { status: 502, body: '<html>Bad Gateway</html>', content_type: 'text/html' }, 'Anmeldung nicht möglich. Versuch es gleich noch einmal.'],
      ['a body that is not JSON', EMAIL, { status: 500, malformed_json: true }, 'Anmeldung nicht möglich. Versuch es gleich noch einmal.'],
      ['a blank key', EMAIL, { json: { apiKey: '   ' } }, 'Anmeldung nicht möglich. Versuch es gleich noch einmal.'],
    ];
    for (const [what, email, reply, message] of cases) {
      if (reply) await fake.script('POST', '/auth/desktop-login', [reply]);
      await submitLogin(email, what === 'wrong password' ? 'falsch' : PASSWORD);
      await page.getByRole('alert').filter({ hasText: message }).waitFor();
      expect(await field(page, 'E-Mail').inputValue(), what).toBe(email);
      expect(await field(page, 'Passwort').isEnabled(), what).toBe(true);
      expect(await command('get_kestavion_api_key'), what).toBeNull();
      if (what === 'wrong password') await keepScreenshot(page, 'login-wrong-password');
    }
    const logins = (await fake.requests()).filter((r) => r.path === '/auth/desktop-login');
    expect(logins).toHaveLength(cases.length);
    expect(JSON.parse(logins[0].body)).toMatchObject({ email: EMAIL, password: 'falsch' });
    // The browser reports each refusal itself; nothing else went wrong.
    expect(main.problems.filter((p) => !p.includes('/auth/desktop-login') && !p.startsWith('console: Failed to load resource'))).toEqual([]);
    main.problems.length = 0;
  });

  it('logs in: the key is stored for this device, dictation is ready, and the wizard follows', async () => {
    const { page } = main;
    await submitLogin(EMAIL, PASSWORD);
    await page.getByRole('heading', { name: 'Willkommen' }).waitFor();

    const [account] = (await accounts()).filter((a) => a.email === EMAIL);
    expect(account.keys).toHaveLength(1);
    expect(account.keys[0].deviceName).toMatch(/^Kestavion Desktop \([1-9]\d?\.[1-9]\d?\.\d{4}\)$/);
    expect(await command('get_kestavion_api_key')).toBe(account.keys[0].apiKey);
    expect(await command('voxtral_status')).toMatchObject({ ready: true });
    // The vault login was tried with the same password; the account has none yet, which is no error.
    expect(main.problems).toEqual([]);
  });

  it('goes through the wizard: the hotkey test, the sync set-up with its recovery code, the style', async () => {
    const { page } = main;
    await keepScreenshot(page, 'wizard-1-welcome');
    await button(page, "Los geht's").click();

    // The hotkey step waits for a recording (the chord on the virtual desktop, a silent microphone).
    await page.getByRole('heading', { name: 'Diktier-Hotkey' }).waitFor();
    expect(await page.locator('.kv-kbd').allTextContents()).toEqual(['Strg', 'Win']);
    expect(await button(page, 'Weiter').isDisabled()).toBe(true);
    await keepScreenshot(page, 'wizard-2-hotkey');
    const { id: mic } = await program.control.op<{ id: number }>('mic_add', {
      name: 'Stilles Mikrofon',
      source: { silence: { seconds: 1 } },
      loop: true,
      default: true,
    });
    await program.control.op('desktop_chord', { action: 'press', vks: [17, 91] });
    await page.getByText('Hotkey erkannt, alles bereit.').waitFor();
    await program.control.op('desktop_chord', { action: 'release', vks: [17, 91] });
    expect(await button(page, 'Überspringen').count()).toBe(0);
    await keepScreenshot(page, 'wizard-2-hotkey-ok');
    await button(page, 'Weiter').click();

    // Sync set-up with the login password; the recovery code is shown once.
    await page.getByRole('heading', { name: 'Wörterbuch synchronisieren' }).waitFor();
    expect(await page.getByLabel('Cloud-Sync aktivieren').isChecked()).toBe(true);
    await keepScreenshot(page, 'wizard-3-sync');
    await button(page, 'Weiter').click();
    await field(page, 'Login-Passwort').fill(PASSWORD);
    await keepScreenshot(page, 'wizard-3-password');
    // A refused set-up is explained in the prompt, which keeps the password for another try.
    await fake.script('POST', '/sync/init', [{ status: 409, json: { error: 'already-initialized' } }]);
    await button(page, 'Bestätigen').click();
    await page
      .getByRole('alert')
      .filter({ hasText: 'Cloud-Sync ist auf diesem Account bereits eingerichtet. Klick auf „Überspringen"' })
      .waitFor({ timeout: 120_000 });
    expect(await field(page, 'Login-Passwort').inputValue()).toBe(PASSWORD);
    await keepScreenshot(page, 'wizard-3-refused');
    await button(page, 'Bestätigen').click();
    const codeBox = page.getByRole('group', { name: 'Recovery-Code' });
    await codeBox.waitFor({ timeout: 120_000 });
    const code = (await codeBox.textContent()) ?? '';
    expect(code).toMatch(/^[0-9A-Z]{4}(?:-[0-9A-Z]{4}){5}$/);
    await keepScreenshot(page, 'wizard-recovery-code');

    // Neither Escape nor a click outside closes it; "Fertig" waits for the tick.
    await page.keyboard.press('Escape');
    await page.mouse.click(10, 300);
    expect(await codeBox.isVisible()).toBe(true);
    expect(await button(page, 'Fertig').isDisabled()).toBe(true);

    await button(page, 'Kopieren').click();
    await button(page, 'Kopiert').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(code);
    await button(page, 'Kopieren').waitFor({ timeout: 10_000 });

    const [download] = await Promise.all([page.waitForEvent('download'), button(page, 'Speichern').click()]);
    expect(download.suggestedFilename()).toBe('kestavion-recovery-code.txt');
    const saved = await download.path();
    expect((await import('node:fs')).readFileSync(saved, 'utf8')).toBe(code);

    // Printing in the page itself (its print dialog stubbed and noted): the code's sheet alone.
    await page.evaluate(() => {
      window.print = () => void (document.documentElement.dataset.printed = document.title);
    });
    await button(page, 'Drucken').click();
    expect(await page.evaluate(() => document.documentElement.dataset.printed)).toBe('Kestavion Wiederherstellungs-Code');
    await page.emulateMedia({ media: 'print' });
    const sheet = page.locator('.kv-print-sheet');
    expect(await sheet.locator('pre').textContent()).toBe(code);
    expect(await sheet.innerText()).toContain('Speichere diesen Code an einem sicheren Ort.');
    expect(await codeBox.isVisible()).toBe(false);
    await keepScreenshot(page, 'wizard-recovery-print');
    await page.emulateMedia({ media: null });

    await page.getByLabel('Ich habe den Code sicher gespeichert').check();
    await button(page, 'Fertig').click();

    // The account's keys and vault are on the server now.
    const [{ keys }] = (await accounts()).filter((a) => a.email === EMAIL);
    const sync = await fake.control<Record<string, { keys: unknown; vaults: unknown[] }>>('/__fake/sync/state');
    expect(sync[keys[0].apiKey].keys).not.toBeNull();
    expect(sync[keys[0].apiKey].vaults).toHaveLength(1);

    // The default style.
    await page.getByRole('heading', { name: 'Welcher Stil passt zu dir?' }).waitFor();
    const styles = page.getByRole('radio');
    await until('the styles', async () => (await styles.count()) > 0);
    expect(await page.getByRole('radio', { checked: true }).textContent()).toContain('Standard');
    await keepScreenshot(page, 'wizard-4-style');
    await styles.filter({ hasText: 'Roh' }).click();
    await button(page, 'Fertig, loslegen').click();
    await page.getByRole('navigation', { name: 'Seiten' }).waitFor();
    expect(await command('get_active_persona')).toBe('roh');
    expect(await command('get_onboarding_complete')).toBe(true);
    await program.control.op('mic_remove', { id: mic });
    expect(main.problems).toEqual([]);
  });

  it('shows the frame: ten pages in the sidebar, one page at a time, the theme switch', async () => {
    const { page } = main;
    const entries = page.locator('.nav-item');
    const entry = (label: string) => entries.filter({ has: page.getByText(label, { exact: true }) });
    expect(await entries.allInnerTexts()).toEqual([
      'Übersicht',
      'Presets\n4',
      'Wörterbuch',
      'Textbausteine',
      'Verlauf',
      'Übersetzen',
      'Einstellungen',
      'Konto',
      'Datenschutz',
      'Über',
    ]);
    await page.getByText('v0.7.2').waitFor();
    await keepScreenshot(page, 'frame-home');

    const title = () => page.locator('.page-header__title').textContent();
    const titles: Record<string, string> = {
      Presets: 'Presets',
      Wörterbuch: 'Wörterbuch',
      Textbausteine: 'Textbausteine',
      Verlauf: 'Verlauf',
      Übersetzen: 'Übersetzen',
      Einstellungen: 'Einstellungen',
      Konto: 'Konto',
      Datenschutz: 'Datenschutz',
      Über: 'Über Kestavion',
      Übersicht: 'Übersicht',
    };
    for (const [label, heading] of Object.entries(titles)) {
      await entry(label).click();
      await until(`the page ${label}`, async () => (await title()) === heading);
      expect(await entry(label).getAttribute('aria-current')).toBe('page');
      expect(await page.locator('.settings-shell').count()).toBe(1);
    }

    // The entry of the page shown keeps the page as it is; another entry makes a new one.
    await page.locator('.settings-shell').evaluate((e) => e.setAttribute('data-seen', '1'));
    await entry('Übersicht').click();
    expect(await page.locator('.settings-shell[data-seen]').count()).toBe(1);
    await entry('Verlauf').click();
    await entry('Übersicht').click();
    await until('the new page', async () => (await title()) === 'Übersicht');
    expect(await page.locator('.settings-shell[data-seen]').count()).toBe(0);

    await button(page, 'Dunkel').click();
    await button(page, 'Hell').waitFor();
    expect(await page.evaluate(() => document.documentElement.dataset.kvTheme)).toBe('light');
    expect(await page.locator('.titlebar').getAttribute('data-kv-theme')).toBe('dark');
    await keepScreenshot(page, 'frame-light');
    await button(page, 'Hell').click();
    expect(main.problems).toEqual([]);
  });

  it('moves, resizes and closes its window through the shell; a failed operation changes nothing', async () => {
    const { page } = main;
    const { control } = program;
    const windowState = async () =>
      (await control.op<{ windows: { label: string; maximized: boolean; minimized: boolean; visible: boolean }[] }>('state')).windows.find(
        (w) => w.label === 'main',
      )!;
    // The window operations the page asked for (its queries of the maximised state left out).
    const requests = async () =>
      (await control.requests(true)).filter((r) => r.target === 'main' && r.request !== 'is_maximized').map((r) => r.request);
    await control.requests(true);

    await button(page, 'Maximieren').click();
    await button(page, 'Wiederherstellen').waitFor();
    expect((await windowState()).maximized).toBe(true);
    await keepScreenshot(page.locator('.titlebar'), 'titlebar-maximized');
    await button(page, 'Wiederherstellen').click();
    await button(page, 'Maximieren').waitFor();
    expect(await requests()).toEqual(['toggle_maximize', 'toggle_maximize']);

    // Presses on the bar: the primary button drags (also on the wordmark), a double click toggles;
    // the secondary button and a double click on a window button do neither.
    const bar = page.locator('.titlebar');
    await bar.click({ position: { x: 400, y: 16 } });
    await bar.click({ position: { x: 40, y: 16 } });
    await bar.click({ position: { x: 400, y: 16 }, button: 'right' });
    expect(await requests()).toEqual(['start_dragging', 'start_dragging']);
    await bar.dblclick({ position: { x: 400, y: 16 } });
    await button(page, 'Wiederherstellen').waitFor();
    expect(await requests()).toEqual(['start_dragging', 'start_dragging', 'toggle_maximize']);
    await bar.dblclick({ position: { x: 400, y: 16 } });
    await button(page, 'Maximieren').waitFor();
    await control.requests(true);
    await button(page, 'Minimieren').dblclick();
    const seen: string[] = [];
    await until('two minimise requests', async () => (seen.push(...(await requests())), seen.length >= 2));
    expect(seen).toEqual(['minimize', 'minimize']);
    expect((await windowState()).minimized).toBe(true);

    // A refused operation is logged and not shown as done.
    await control.op('fail', { target: 'main', request: 'toggle_maximize', error: 'Fenster klemmt' });
    await button(page, 'Maximieren').click();
    await until('the logged failure', async () => main.problems.some((p) => p.includes('toggleMaximize fehlgeschlagen')));
    expect(main.problems.filter((p) => !p.includes('Fenster klemmt'))).toEqual([]);
    main.problems.length = 0;
    expect(await button(page, 'Maximieren').isVisible()).toBe(true);
    expect((await windowState()).maximized).toBe(false);

    // Closing hides the window; the program runs on.
    await button(page, 'Schließen').click();
    await until('the window to hide', async () => !(await windowState()).visible);
    expect(await command('app_info')).toMatchObject({ version: '0.7.2' });
  });

  it('lets a second device log in with the same account and finds the dictionary it synced', async () => {
    // The first device's entry goes to its vault.
    await command('add_dictionary_entry', { from: 'kestavjon', to: 'Kestavion' });
    await command('sync_push_now');
    const second = await startProgram(fake);
    try {
      const other = await openWindow(context, second.control, 'main');
      await field(other.page, 'E-Mail').fill(EMAIL);
      await field(other.page, 'Passwort').fill(PASSWORD);
      await button(other.page, 'Anmelden').click();
      // The same password opens the vault while the waiting layer shows.
      const waiting = other.page.getByText('Wörterbuch wird geladen...');
      const welcome = other.page.getByRole('heading', { name: 'Willkommen' });
      await waiting.or(welcome).first().waitFor({ timeout: 120_000 });
      if (await waiting.isVisible()) await keepScreenshot(other.page, 'login-waiting');
      await welcome.waitFor({ timeout: 120_000 });
      await button(other.page, "Los geht's").click();
      await button(other.page, 'Überspringen').click();
      await other.page.getByRole('heading', { name: 'Wörterbuch synchronisiert' }).waitFor();
      expect(await other.page.locator('.wizard__card').innerText()).toContain(
        'Dein Wörterbuch wurde von einem anderen Gerät übernommen. 1 Eintrag ist jetzt auf diesem Rechner verfügbar.',
      );
      await keepScreenshot(other.page, 'wizard-3-second-device');
      expect((await recorded(other.page)).violations).toEqual([]);
      expect(other.problems).toEqual([]);
      // Two keys of one account.
      const [{ keys }] = (await accounts()).filter((a) => a.email === EMAIL);
      expect(keys).toHaveLength(2);
    } finally {
      await second.stop();
    }
  });

  it('goes back to the login when the server revoked the key, and clears it', async () => {
    const [{ keys }] = (await accounts()).filter((a) => a.email === EMAIL);
    await fake.control('/__fake/account/revoke', { apiKey: keys[0].apiKey });
    const before = (await accountRequests()).length;
    await main.page.reload();
    await main.page.getByRole('heading', { name: 'Schön, dass du da bist' }).waitFor();
    expect(await command('get_kestavion_api_key')).toBeNull();
    const checks = await accountRequests();
    expect(checks).toHaveLength(before + 1);
    expect(checks.at(-1)!.headers).toContainEqual(['Authorization', `Bearer ${keys[0].apiKey}`]);
    expect(main.problems.filter((p) => !p.includes('/account/me') && !p.startsWith('console: Failed to load resource'))).toEqual([]);
  });
});
