// A signed-in user in the real program's main window, for the browser tests of its pages: an
// account on the fake API server, a key of its own for each device (program), the first run done,
// and the sidebar to move between pages.
import type { Page } from 'playwright-core';
import { invokeAs, until, type Opened } from './helpers';
import type { FakeApiServer, Program } from './program';

export interface MainWindow extends Opened {
  secret: string;
}

export async function addAccount(fake: FakeApiServer, email: string, password: string, name = 'Ada Beispiel') {
  await fake.control('/__fake/account/add', { email, password, name });
}

// A key for one more device of the account, as the login screen gets it.
export async function deviceKey(fake: FakeApiServer, email: string, password: string): Promise<string> {
  const answer = await fetch(fake.url + '/auth/desktop-login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password, deviceName: 'Testgerät' }),
  });
  if (!answer.ok) throw new Error(`desktop-login: ${answer.status}`);
  return ((await answer.json()) as { apiKey: string }).apiKey;
}

// Calls a program command from the window's page; rejects with the command's error text.
export async function command<T = unknown>(program: Program, main: MainWindow, cmd: string, args: object = {}) {
  const reply = await invokeAs(main.page, program.origin, main.secret, cmd, args);
  if (!reply.ok) throw new Error(`${cmd}: ${reply.error}`);
  return reply.value as T;
}

// Stores the key, marks the first run done and starts the page again: the frame with its pages.
export async function signIn(program: Program, main: MainWindow, key: string) {
  await command(program, main, 'set_kestavion_api_key', { key });
  await command(program, main, 'refresh_voxtral');
  await command(program, main, 'set_onboarding_complete', { complete: true });
  await main.page.reload();
  await main.page.getByRole('navigation', { name: 'Seiten' }).waitFor();
}

// Picks a page in the sidebar and waits for its heading.
export async function goTo(page: Page, label: string, heading = label) {
  await page.locator('.nav-item').filter({ has: page.getByText(label, { exact: true }) }).click();
  await until(`the page ${label}`, async () => (await page.locator('.page-header__title').textContent()) === heading);
}

// The page's browser problems, without the answers over 399 that a test provoked on purpose.
export const unexpectedProblems = (main: Opened, ...expected: string[]) =>
  main.problems.filter(
    (p) => !p.startsWith('console: Failed to load resource') && !expected.some((e) => p.includes(e)),
  );
