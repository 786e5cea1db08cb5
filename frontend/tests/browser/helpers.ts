// Shared helpers of the browser tests: a browser context whose pages record content-policy
// violations and the bridge events they receive, a collector of page problems, opening a window's
// page with its secret, waiting for conditions and events, calling program commands the way the
// pages' adapter does, and keeping screenshots.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser, BrowserContext, Locator, Page } from 'playwright-core';
import type { TestControl } from './shell-host';

// Generous: other builds may share the machine.
export const TIMEOUT_MS = 60_000;

export interface Violation {
  directive: string;
  blocked: string;
  sample: string;
}

export interface ReceivedEvent {
  event: string;
  payload: unknown;
}

export interface PageRecord {
  violations: Violation[];
  // Every event the program sent to the page over its bridge, in order.
  events: ReceivedEvent[];
}

declare global {
  interface Window {
    __kvRecord: PageRecord;
  }
}

// Runs in every page of the context before the page's own scripts.
function installPageRecorder() {
  const record: PageRecord = { violations: [], events: [] };
  window.__kvRecord = record;
  window.addEventListener(
    'securitypolicyviolation',
    (e) => record.violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample }),
    true,
  );
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      this.addEventListener('message', (message) => {
        try {
          const data = JSON.parse(String(message.data));
          if (data && data.t === 'event') record.events.push({ event: data.event, payload: data.payload });
        } catch {
          // not ours to judge
        }
      });
    }
  };
}

// Makes the context's pages record violations and events.
export async function recordPages(context: BrowserContext) {
  context.setDefaultTimeout(TIMEOUT_MS);
  await context.addInitScript(installPageRecorder);
  return context;
}

// A fresh context (its own storage) whose pages record violations and events.
export async function newContext(browser: Browser, options: Parameters<Browser['newContext']>[0] = {}) {
  return recordPages(await browser.newContext(options));
}

export interface Opened {
  page: Page;
  // Console errors, uncaught errors, answers over 399 and failed requests, as they happen.
  problems: string[];
}

export async function openPage(context: BrowserContext, url: string, before?: (page: Page) => Promise<unknown>) {
  const page = await context.newPage();
  const problems: string[] = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => problems.push(`error: ${e.message}`));
  page.on('response', (r) => r.status() >= 400 && problems.push(`${r.status()} ${r.url()}`));
  page.on('requestfailed', (r) => problems.push(`failed: ${r.url()}`));
  await before?.(page);
  await page.goto(url);
  return { page, problems } satisfies Opened;
}

export const secretOf = (url: string) => new URL(url).hash.replace('#kv-secret=', '');

// Opens a window's page with its secret and waits until its bridge is live.
export async function openWindow(context: BrowserContext, control: TestControl, label: string) {
  const url = await control.pageUrl(label);
  const opened = await openPage(context, url);
  await waitReady(opened.page);
  return { ...opened, secret: secretOf(url) };
}

export const waitReady = (page: Page) =>
  page.waitForFunction(() => document.documentElement.dataset.kvBridge === 'ready');

export const waitText = (page: Page, testId: string, text: string) =>
  page.waitForFunction(
    ([id, want]) => document.querySelector(`[data-testid=${id}]`)?.textContent === want,
    [testId, text],
  );

export const recorded = (page: Page): Promise<PageRecord> => page.evaluate(() => window.__kvRecord);

// Waits until the page has received the event with a payload holding every field of `match`;
// resolves with that payload.
export async function waitForEvent<T = unknown>(page: Page, event: string, match: Record<string, unknown> = {}) {
  const handle = await page.waitForFunction(
    ([name, want]) =>
      window.__kvRecord.events.find(
        (e) =>
          e.event === name &&
          Object.entries(want).every(
            ([key, value]) => JSON.stringify((e.payload as Record<string, unknown> | null)?.[key]) === JSON.stringify(value),
          ),
      )?.payload,
    [event, match] as const,
  );
  return (await handle.jsonValue()) as T;
}

// Polls until `check` holds.
export async function until(what: string, check: () => Promise<boolean>, timeoutMs = TIMEOUT_MS) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export interface Reply {
  ok: boolean;
  value?: unknown;
  error?: string;
}

// Runs in a page: one program command over a bridge socket of its own, with the window's secret.
function invokeFromPage({ url, secret, cmd, args }: { url: string; secret: string; cmd: string; args: object }) {
  return new Promise<Reply>((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.onopen = () => ws.send(JSON.stringify({ t: 'hello', secret }));
    ws.onmessage = (m) => {
      const message = JSON.parse(String(m.data));
      if (message.t === 'welcome') ws.send(JSON.stringify({ t: 'invoke', id: 1, cmd, args }));
      if (message.t === 'reply') {
        ws.close();
        resolve(message);
      }
    };
    ws.onclose = (e) => reject(new Error(`closed with ${e.code}`));
  });
}

// Calls a program command from a window's page, as the page's adapter would.
export function invokeAs(page: Page, origin: string, secret: string, cmd: string, args: object = {}): Promise<Reply> {
  const url = origin.replace('http://', 'ws://') + '/__kv/bridge';
  return page.evaluate(invokeFromPage, { url, secret, cmd, args });
}

// Screenshots kept as test artefacts (looked at, not compared): frontend/test-results/<name>.png.
export const ARTEFACTS = fileURLToPath(new URL('../../test-results/', import.meta.url));

// A page is taken whole unless `fullPage` is false (then its viewport).
export async function keepScreenshot(
  target: Page | Locator,
  name: string,
  options: { omitBackground?: boolean; fullPage?: boolean } = {},
) {
  mkdirSync(ARTEFACTS, { recursive: true });
  const path = join(ARTEFACTS, `${name}.png`);
  const { fullPage = true, omitBackground } = options;
  return 'goto' in target
    ? target.screenshot({ path, fullPage, omitBackground })
    : target.screenshot({ path, omitBackground });
}
