// Starts Debian's Chromium for the browser tests: headless, nothing that reaches the network by
// itself. Playwright never downloads a browser of its own here. Each test opens a fresh context
// (its own storage) in the one browser.
import { chromium, type Browser, type BrowserContext } from 'playwright-core';

export const CHROMIUM_PATH = '/usr/bin/chromium';

export const CHROMIUM_FLAGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Chromium's sandbox refuses to start as root.
const flags = () => (process.getuid?.() === 0 ? ['--no-sandbox', ...CHROMIUM_FLAGS] : CHROMIUM_FLAGS);

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: flags(), timeout: 120_000 });
}

// A browser on a profile folder of its own, as the program's launcher starts one per window: its
// web storage outlives the browser.
export function launchPersistent(
  profile: string,
  options: Parameters<typeof chromium.launchPersistentContext>[1] = {},
): Promise<BrowserContext> {
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: flags(),
    timeout: 120_000,
    ...options,
  });
}
