// The real program's main window past its gate, for the browser tests of its pages: an account at
// the fake API server, its key stored as the login screen stores it, the first run marked done,
// and the page opened anew on the sidebar; moving between pages by the sidebar.
import type { BrowserContext, Page } from 'playwright-core';
import { invokeAs, openWindow, until, waitReady, type Opened } from './helpers';
import type { FakeApiServer, Program } from './program';

export interface MainWindow extends Opened {
  secret: string;
  // A program command from this window; resolves with its value, rejects with its error text.
  command<T = unknown>(cmd: string, args?: object): Promise<T>;
}

// The account's address, login password and name (tests of the sync log-in type the password).
export const EMAIL = 'seiten@beispiel.de';
export const PASSWORD = 'Seiten-Passwort 1';
export const NAME = 'Seiten Test';

// Signs a new account in (once per fake server) and returns the program's main window on the
// overview.
export async function openSignedIn(context: BrowserContext, fake: FakeApiServer, program: Program): Promise<MainWindow> {
  const opened = await openWindow(context, program.control, 'main');
  const command = async <T>(cmd: string, args: object = {}) => {
    const reply = await invokeAs(opened.page, program.origin, opened.secret, cmd, args);
    if (!reply.ok) throw new Error(`${cmd}: ${reply.error}`);
    return reply.value as T;
  };
  if ((await command<string | null>('get_kestavion_api_key')) === null) {
    await fake.control('/__fake/account/add', { email: EMAIL, password: PASSWORD, name: NAME }).catch(() => undefined);
    const login = await fetch(`${fake.url}/auth/desktop-login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: EMAIL, password: PASSWORD, deviceName: 'Kestavion Desktop (Test)' }),
    });
    const { apiKey } = (await login.json()) as { apiKey: string };
    await command('set_kestavion_api_key', { key: apiKey });
    await command('refresh_voxtral');
    await command('set_onboarding_complete', { complete: true });
    await opened.page.reload();
    await waitReady(opened.page);
  }
  await opened.page.getByRole('navigation', { name: 'Seiten' }).waitFor();
  return { ...opened, command };
}

// Opens a page by its sidebar entry and waits for its title.
export async function showPage(page: Page, entry: string, title = entry) {
  await page.locator('.nav-item').filter({ has: page.getByText(entry, { exact: true }) }).click();
  await until(`the page ${entry}`, async () => (await page.locator('.page-header__title').textContent()) === title);
}
