// The update notice in the real program's main window, in Chromium, against the fake API server's
// manifest and packages, signed at test time with Debian's minisign: the quiet checks on the
// frame's schedule (the page's clock is moved on), an offer with its notes, dismissal until a newer
// version, a refused signature, and a confirmed update that downloads with progress, starts the
// installer and restarts the program. One program for the file; the restart ends it, last.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { keepScreenshot, newContext, recorded, until, waitReady } from './helpers';
import { launchBrowser } from './launch';
import { openSignedIn, type MainWindow } from './main-window';
import { startFakeApiServer, startProgram, type FakeApiServer, type Program } from './program';

const MANIFEST = '/update/windows/latest.json';
const SIX_HOURS = 6 * 60 * 60 * 1000;
const NOTES = '## Neu in dieser Version\n- **Schneller** diktieren\n- <b>Fehler</b> behoben';
const TIDY_NOTES = '- Schneller diktieren\n- <b>Fehler</b> behoben';

// A minisign key pair in a folder of its own, and signatures of packages with it.
class SigningKey {
  readonly folder = mkdtempSync(join(tmpdir(), 'kestavion-update-key-'));
  constructor() {
    execFileSync('minisign', ['-G', '-W', '-p', this.path('key.pub'), '-s', this.path('key.sec')], { stdio: 'ignore' });
  }
  path(name: string) {
    return join(this.folder, name);
  }
  // The updater's form of the public key: the Base64 text of the key file.
  setting() {
    return readFileSync(this.path('key.pub')).toString('base64');
  }
  sign(name: string, data: Buffer) {
    writeFileSync(this.path(name), data);
    execFileSync(
      'minisign',
      ['-S', '-s', this.path('key.sec'), '-m', this.path(name), '-x', this.path(`${name}.minisig`), '-t', `file:${name}`],
      { stdio: 'ignore' },
    );
    return readFileSync(this.path(`${name}.minisig`), 'utf8');
  }
  remove() {
    rmSync(this.folder, { recursive: true, force: true });
  }
}

// A package of `size` bytes that looks like an installer.
const packageOf = (size: number) => Buffer.from(Array.from({ length: size }, (_, i) => (i < 2 ? 'MZ'.charCodeAt(i) : (i * 7) & 0xff)));

let fake: FakeApiServer;
let program: Program;
let browser: Browser;
let context: BrowserContext;
let release: SigningKey;
let stranger: SigningKey;
let main: MainWindow;

// Publishes `version` with its package (served slowly enough to show progress), signed by `signer`.
async function publish(version: string, signer: SigningKey, slow = false) {
  const name = `Kestavion-${version}-setup.exe`;
  const data = packageOf(300 * 1024 + 17);
  const path = `/releases/${version}/${name}`;
  await fake.answer('GET', path, {
    body_base64: data.toString('base64'),
    ...(slow ? { chunk_bytes: 16 * 1024, chunk_delay_ms: 150 } : {}),
  });
  await fake.answer('GET', MANIFEST, {
    json: { version, notes: NOTES, package: { url: fake.url + path, signature: signer.sign(name, data) } },
  });
}

const manifestChecks = async () => (await fake.requests()).filter((r) => r.path === MANIFEST).length;

// Moves the page's clock on by `ms` and waits for the check that is due then.
async function scheduledCheck(page: Page, ms: number) {
  const before = await manifestChecks();
  await page.clock.fastForward(ms);
  await until('the scheduled check', async () => (await manifestChecks()) > before);
}

const banner = (page: Page) => page.getByRole('status').filter({ hasText: /Update verfügbar|Lade v/ });
const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });

beforeAll(async () => {
  release = new SigningKey();
  stranger = new SigningKey();
  fake = await startFakeApiServer();
  [program, browser] = await Promise.all([startProgram(fake), launchBrowser()]);
  await program.control.op('updater_pubkey', { pubkey: release.setting() });
  context = await newContext(browser, { viewport: { width: 920, height: 640 } });

  // A user who has logged in and finished the first run, on a page whose clock the test moves on
  // (the frame checks 5 s after it starts, then every 6 h).
  await publish('0.8.0', release);
  main = await openSignedIn(context, fake, program);
  await main.page.clock.install();
  await main.page.reload();
  await waitReady(main.page);
  await main.page.getByRole('navigation', { name: 'Seiten' }).waitFor();
});

afterAll(async () => {
  await context?.close();
  await Promise.all([browser?.close(), program?.stop(), fake?.stop()]);
  release?.remove();
  stranger?.remove();
});

afterEach(async () => {
  expect((await recorded(main.page)).violations).toEqual([]);
});

describe('the update notice', () => {
  it('offers a newer version 5 s after the start, with its notes as text', async () => {
    const { page } = main;
    await scheduledCheck(page, 5000);
    await banner(page).waitFor();
    expect(await banner(page).innerText()).toContain('Update verfügbar');
    expect(await banner(page).locator('.kv-mono').textContent()).toBe('v0.8.0');
    await keepScreenshot(page, 'update-offered');

    await button(page, 'Was ist neu?').click();
    expect(await page.locator('.update-banner__notes').innerText()).toBe(TIDY_NOTES);
    expect(await page.locator('.update-banner__notes b').count()).toBe(0);
    await keepScreenshot(page, 'update-notes');
    await banner(page).getByRole('button', { name: 'Schließen' }).click();
  });

  it('hides a dismissed version at the next check and shows a newer one again', async () => {
    const { page } = main;
    await button(page, 'Später').click();
    await banner(page).waitFor({ state: 'detached' });

    await scheduledCheck(page, SIX_HOURS);
    // Give the answer time to arrive: the banner must stay away.
    await page.waitForTimeout(500);
    expect(await banner(page).count()).toBe(0);

    await publish('0.8.1', release);
    await scheduledCheck(page, SIX_HOURS);
    await banner(page).filter({ hasText: 'v0.8.1' }).waitFor();
  });

  it('refuses a package whose signature is not the release key, and starts nothing', async () => {
    const { page } = main;
    await publish('0.8.2', stranger);
    await scheduledCheck(page, SIX_HOURS);
    await banner(page).filter({ hasText: 'v0.8.2' }).waitFor();
    await button(page, 'Jetzt installieren').click();
    const dialog = page.getByRole('dialog', { name: 'Update installieren?' });
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain(
      'Kestavion lädt Version 0.8.2 herunter, installiert sie und startet sich danach neu. Laufende Diktate werden abgebrochen.',
    );
    await keepScreenshot(page, 'update-confirm');
    await dialog.getByRole('button', { name: 'Jetzt installieren' }).click();

    await banner(page).waitFor({ state: 'detached' });
    await until('the refusal in the log', async () => program.log().includes('Update abgelehnt'));
    expect(await program.control.op('installer_starts')).toEqual([]);
    expect(program.log()).not.toContain('restart requested');
    // The offer comes back at the next check.
    await scheduledCheck(page, SIX_HOURS);
    await banner(page).filter({ hasText: 'v0.8.2' }).waitFor();
    expect(main.problems).toEqual([]);
  });

  it('downloads a confirmed, verified update with progress, starts its installer and restarts', async () => {
    const { page } = main;
    await publish('0.8.3', release, true);
    await scheduledCheck(page, SIX_HOURS);
    await banner(page).filter({ hasText: 'v0.8.3' }).waitFor();
    await button(page, 'Jetzt installieren').click();
    await page.getByRole('dialog', { name: 'Update installieren?' }).getByRole('button', { name: 'Jetzt installieren' }).click();

    const progress = page.locator('.update-banner__percent');
    await progress.waitFor();
    expect(await banner(page).innerText()).toContain('Lade v0.8.3');
    expect(await banner(page).innerText()).toContain('App startet automatisch neu.');
    expect(await progress.textContent()).toMatch(/^\d{1,3}%$/);
    await keepScreenshot(page, 'update-downloading');
    const seen = new Set<string>();
    const ended = program.exited();
    // Until the program ends for its restart, the percentage only grows.
    let last = 0;
    while (!(await Promise.race([ended.then(() => true), new Promise((r) => setTimeout(() => r(false), 100))]))) {
      const text = await progress.textContent({ timeout: 1000 }).catch(() => null);
      if (!text) continue;
      const value = Number(text.replace('%', ''));
      expect(value).toBeGreaterThanOrEqual(last);
      last = value;
      seen.add(text);
    }
    expect(seen.size).toBeGreaterThan(1);
    expect(await ended).toBe(0);
    const log = program.log();
    expect(log).toContain('update verified, installer started');
    expect(log.indexOf('restart requested')).toBeGreaterThan(log.indexOf('update verified, installer started'));
    // The page left behind says that the program is gone.
    await page.getByRole('alert').filter({ hasText: 'Keine Verbindung zum Programm' }).waitFor();
  });
});
