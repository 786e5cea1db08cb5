// The real pages, served by the real shell, in Chromium: content policy, the bridge (commands,
// events, secrets, origins) and images.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startForeignServer, type ForeignServer } from './foreign-server';
import {
  newContext,
  openPage,
  openWindow as openWindowOf,
  recorded,
  secretOf,
  waitForEvent,
  waitReady,
} from './helpers';
import { pipelineStateEvent } from '../fixtures/events';
import { launchBrowser } from './launch';
import { startShellHost, type ShellHost } from './shell-host';

declare global {
  interface Window {
    kvInjected?: boolean;
  }
}

interface Attempt {
  opened: boolean;
  code: number;
  received: Record<string, unknown>[];
}

// Runs in a page: opens a WebSocket to the bridge, sends the messages once it is open, and notes
// what comes back until the server closes it (or `keep` messages arrived).
function tryBridge({ url, messages, keep }: { url: string; messages: object[]; keep: number }): Promise<Attempt> {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    const result: Attempt = { opened: false, code: 0, received: [] };
    ws.onopen = () => {
      result.opened = true;
      for (const m of messages) ws.send(JSON.stringify(m));
    };
    ws.onmessage = (m) => {
      result.received.push(JSON.parse(String(m.data)));
      if (result.received.length === keep) ws.close();
    };
    ws.onclose = (e) => resolve({ ...result, code: e.code });
  });
}

let host: ShellHost;
let browser: Browser;
let foreign: ForeignServer;
let context: BrowserContext;

beforeAll(async () => {
  [host, browser, foreign] = await Promise.all([startShellHost(), launchBrowser(), startForeignServer()]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), host?.stop(), foreign?.close()]);
});

beforeEach(async () => {
  context = await newContext(browser);
});

afterEach(async () => {
  await context?.close();
});

const open = (url: string) => openPage(context, url);
const openWindow = (label: string) => openWindowOf(context, host.control, label);
// The pipeline states the page received, in order.
const statesOf = async (page: Page) =>
  (await recorded(page)).events.filter((e) => e.event === 'pipeline-state').map((e) => (e.payload as { state: string }).state);
const waitState = (page: Page, state: string) => waitForEvent(page, 'pipeline-state', { state });

const emit = (event: string, payload: unknown, label?: string) =>
  host.control.op('emit', { event, payload, ...(label ? { label } : {}) });

const bridgeUrl = () => host.origin.replace('http://', 'ws://') + '/__kv/bridge';

// After an attack: a state emitted now reaches the main page, which never showed `forbidden`, and
// no window, tray, opener or process request was made.
async function expectNothingReached(main: Page, forbidden: string) {
  await emit('pipeline-state', pipelineStateEvent('danach'));
  await waitState(main, 'danach');
  expect(await statesOf(main)).not.toContain(forbidden);
  expect(await host.control.requests()).toEqual([]);
  expect(await host.control.op('opened')).toEqual([]);
}

describe('the pages in the browser', () => {
  it.each(['main', 'overlay'])(
    '%s loads without policy violations, runs its modules, and blocks an unlisted inline script',
    async (label) => {
      const { page, problems } = await openWindow(label);
      expect(page.url()).not.toContain('kv-secret');
      expect((await recorded(page)).violations).toEqual([]);
      expect(problems).toEqual([]);

      await page.evaluate(() => {
        const script = document.createElement('script');
        script.textContent = 'window.kvInjected = true;';
        document.head.append(script);
      });
      await page.waitForFunction(() => window.__kvRecord.violations.length > 0);
      expect((await recorded(page)).violations).toMatchObject([{ directive: 'script-src-elem', blocked: 'inline' }]);
      expect(await page.evaluate(() => window.kvInjected)).toBeUndefined();
    },
  );

  it("runs the overlay's fallback script and applies its nonce'd style", async () => {
    const { page } = await openWindow('overlay');
    const style = await page.evaluate(() => {
      const nonced = document.querySelector('style');
      const box = getComputedStyle(document.getElementById('overlay-error')!);
      return { nonce: nonced?.nonce ?? '', display: box.display, position: box.position };
    });
    expect(style.nonce).toMatch(/^[A-Za-z0-9+/]{22,}={0,2}$/);
    expect(style).toMatchObject({ display: 'none', position: 'fixed' });

    // The fallback shows the page's uncaught errors in its box.
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error('Testfehler');
      });
    });
    await page.waitForFunction(
      () => document.getElementById('overlay-error')!.textContent!.startsWith('[overlay error] Error: Testfehler'),
    );
    expect(await page.evaluate(() => getComputedStyle(document.getElementById('overlay-error')!).display)).toBe('block');
  });

  it("answers the main page's window commands with their event, and delivers program events to both pages", async () => {
    const [main, overlay] = await Promise.all([openWindow('main'), openWindow('overlay')]);
    // The title bar asks the shell and follows the window's resize event.
    await main.page.getByRole('button', { name: 'Maximieren', exact: true }).click();
    await main.page.getByRole('button', { name: 'Wiederherstellen', exact: true }).click();
    await main.page.getByRole('button', { name: 'Maximieren', exact: true }).waitFor();

    await emit('pipeline-state', pipelineStateEvent('recording'));
    await Promise.all([waitState(main.page, 'recording'), overlay.page.locator('.pill--recording').waitFor()]);
    expect(main.problems).toEqual([]);
    expect(overlay.problems).toEqual([]);
  });

  it('gives a page without the secret nothing, and lets nothing of it reach a handler', async () => {
    const { page: main } = await openWindow('main');
    const mainSecret = secretOf(await host.control.pageUrl('main'));
    await host.control.requests(true);

    // The page says on screen that it cannot reach the program.
    const thief = await open(`${host.origin}/index.html`);
    await thief.page.getByRole('alert').filter({ hasText: 'Keine Verbindung zum Programm' }).waitFor();
    expect(await thief.page.evaluate(() => document.documentElement.dataset.kvBridge)).toBeUndefined();
    expect(await thief.page.getByRole('navigation').count()).toBe(0);

    const hijack = { t: 'invoke', id: 1, cmd: 'emit', args: { event: 'pipeline-state', payload: pipelineStateEvent('gekapert') } };
    const minimize = { t: 'shell', id: 2, group: 'window', cmd: 'minimize', args: {} };
    const openUrl = { t: 'shell', id: 3, group: 'opener', cmd: 'open_url', args: { url: 'https://example.org/' } };
    const cases: [string, object[]][] = [
      ['no hello', [hijack, minimize]],
      ['hello without a secret', [{ t: 'hello' }, hijack, openUrl]],
      ['a made-up secret', [{ t: 'hello', secret: 'ab'.repeat(32) }, hijack, minimize]],
      ['a truncated secret', [{ t: 'hello', secret: mainSecret.slice(0, 63) }, hijack, openUrl]],
      ['the secret in upper case', [{ t: 'hello', secret: mainSecret.toUpperCase() }, hijack, minimize]],
    ];
    for (const [what, messages] of cases) {
      const result = await thief.page.evaluate(tryBridge, { url: bridgeUrl(), messages, keep: 0 });
      expect(result, what).toEqual({ opened: true, code: 1008, received: [] });
    }
    await expectNothingReached(main, 'gekapert');
  });

  it("binds a page holding another window's secret to that window", async () => {
    const { page: main } = await openWindow('main');
    const overlayUrl = await host.control.pageUrl('overlay');
    // The main page's address with the overlay's secret: the shell takes it for the overlay.
    const intruder = await open(`${host.origin}/index.html${new URL(overlayUrl).hash}`);
    await waitReady(intruder.page);

    await emit('pipeline-state', pipelineStateEvent('nur-main'), 'main');
    await emit('pipeline-state', pipelineStateEvent('nur-overlay'), 'overlay');
    await Promise.all([waitState(main, 'nur-main'), waitState(intruder.page, 'nur-overlay')]);
    expect(await statesOf(intruder.page)).not.toContain('nur-main');

    await host.control.requests(true);
    const minimize = await intruder.page.evaluate(tryBridge, {
      url: bridgeUrl(),
      messages: [{ t: 'hello', secret: secretOf(overlayUrl) }, { t: 'shell', id: 1, group: 'window', cmd: 'minimize' }],
      keep: 2,
    });
    expect(minimize.received).toEqual([
      { t: 'welcome', label: 'overlay' },
      { t: 'reply', id: 1, ok: true, value: null },
    ]);
    expect((await host.control.requests()).map((r) => [r.target, r.request])).toEqual([['overlay', 'minimize']]);
  });

  it('refuses the bridge to a page of another origin, even with the secret', async () => {
    const { page: main } = await openWindow('main');
    const mainSecret = secretOf(await host.control.pageUrl('main'));
    await host.control.requests(true);

    const { page } = await open(`${foreign.origin}/foreign.html`);
    const result = await page.evaluate(tryBridge, {
      url: bridgeUrl(),
      messages: [
        { t: 'hello', secret: mainSecret },
        { t: 'invoke', id: 1, cmd: 'emit', args: { event: 'pipeline-state', payload: pipelineStateEvent('gekapert') } },
      ],
      keep: 0,
    });
    expect(result).toEqual({ opened: false, code: 1006, received: [] });
    await expectNothingReached(main, 'gekapert');
  });

  it('loads images of the asset set and blocks one from another host before it is requested', async () => {
    const { page } = await openWindow('main');
    const sizes = await page.evaluate((paths) => {
      const load = (src: string) =>
        new Promise<[number, number]>((resolve, reject) => {
          const img = document.createElement('img');
          img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
          img.onerror = () => reject(new Error(`${src} did not load`));
          img.src = src;
          document.body.append(img);
        });
      return Promise.all(paths.map(load));
    }, ['/kestavion-icon-64.png', '/kestavion-icon-16.png', '/kestavion-wordmark-64.png']);
    expect(sizes.slice(0, 2)).toEqual([
      [64, 64],
      [16, 16],
    ]);
    expect(sizes[2][1]).toBe(64);

    const foreignImage = `${foreign.origin}/pixel.png`;
    const failed = await page.evaluate(
      (src) =>
        new Promise<boolean>((resolve) => {
          const img = document.createElement('img');
          img.onload = () => resolve(false);
          img.onerror = () => resolve(true);
          img.src = src;
          document.body.append(img);
        }),
      foreignImage,
    );
    expect(failed).toBe(true);
    expect((await recorded(page)).violations).toMatchObject([{ directive: 'img-src', blocked: foreignImage }]);
    expect(foreign.paths).not.toContain('/pixel.png');
  });
});
