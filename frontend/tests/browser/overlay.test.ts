// The overlay page in Chromium against the real program, at the overlay window's own size: a real
// dictation with a rewriting persona through every state it passes, each state's look with a
// see-through window around the pill, Escape, and the fallback notice when the page's script does
// not load. Screenshots of every state go to frontend/test-results/.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { decodeRgbaPng } from '../../scripts/icon-rgba.mjs';
import { dictate, logIn, overlayVisible, speak, startRig, type Rig } from './dictation-rig';
import { invokeAs, keepScreenshot, newContext, openPage, openWindow, recorded, until } from './helpers';
import type { PipelineStateEvent } from '../../src/lib/events';
import { pipelineStateEvent } from '../fixtures/events';
import { launchBrowser } from './launch';

const SENTENCE = 'Bitte schick mir die Unterlagen bis morgen.';
const OVERLAY = { width: 150, height: 32 };
// Each slow step holds its state long enough to be seen.
const STEP_DELAY_MS = 1500;

declare global {
  interface Window {
    // The pill's state classes, each time it changes ("hidden" when it is gone).
    __pill: string[];
  }
}

// Runs in every page before its own scripts.
function watchPill() {
  const seen: string[] = [];
  window.__pill = seen;
  new MutationObserver(() => {
    const pill = document.querySelector('.pill');
    const state = pill ? [...pill.classList].find((c) => c.startsWith('pill--'))!.slice(6) : 'hidden';
    if (state !== seen[seen.length - 1]) seen.push(state);
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
}

let rig: Rig;
let browser: Browser;
let context: BrowserContext;
// The same page at four times the pixels, for screenshots a person can look at.
let zoomed: BrowserContext;

beforeAll(async () => {
  [rig, browser] = await Promise.all([startRig(SENTENCE), launchBrowser()]);
  context = await newContext(browser, { viewport: OVERLAY });
  await context.addInitScript(watchPill);
  zoomed = await newContext(browser, { viewport: OVERLAY, deviceScaleFactor: 4 });
});

afterAll(async () => {
  await zoomed?.close();
  await context?.close();
  await Promise.all([browser?.close(), rig?.stop()]);
});

const pillState = (page: Page) => page.evaluate(() => window.__pill);
const waitPill = (page: Page, state: string) => page.locator(`.pill--${state}`).waitFor();

// Corner pixels and the most shadow each may hold.
const corners: [number, number, number][] = [
  [0, 0, 8],
  [OVERLAY.width - 1, 0, 8],
  [0, OVERLAY.height - 1, 24],
  [OVERLAY.width - 1, OVERLAY.height - 1, 24],
];

function pixel(png: Buffer, x: number, y: number) {
  const { width, rgba } = decodeRgbaPng(png) as { width: number; rgba: Buffer };
  const at = (y * width + x) * 4;
  return [...rgba.subarray(at, at + 4)];
}

describe('the overlay page', () => {
  it('follows a real dictation with a rewriting persona through every state, and Escape calls the cancel', async () => {
    const { program, fake } = rig;
    const main = await openWindow(context, program.control, 'main');
    await logIn(program, main.page, main.secret);
    // The persona "standard" rewrites; without automatic styles the editor keeps it.
    for (const [cmd, args] of [
      ['set_auto_detect', { enabled: false }],
      ['set_active_persona', { id: 'standard' }],
    ] as const) {
      expect(await invokeAs(main.page, program.origin, main.secret, cmd, args)).toMatchObject({ ok: true });
    }
    await fake.answer('POST', '/proxy/audio/transcriptions', {
      json: { text: SENTENCE, language: 'de' },
      delay_ms: STEP_DELAY_MS,
    });
    await fake.answer('POST', '/proxy/chat/completions', {
      json: { choices: [{ index: 0, message: { role: 'assistant', content: SENTENCE }, finish_reason: 'stop' }] },
      delay_ms: STEP_DELAY_MS,
    });

    const overlay = await openWindow(context, program.control, 'overlay');
    const large = (await openWindow(zoomed, program.control, 'overlay')).page;
    const shoot = (state: string) =>
      waitPill(large, state).then(() => keepScreenshot(large, `overlay-live-${state}@4x`, { omitBackground: true }));
    const speech = speak(SENTENCE);
    const shots: Promise<unknown>[] = [];
    try {
      const dictation = dictate(program.control, speech, SENTENCE + ' ', async () => {
        await waitPill(large, 'recording');
        // Some speech on the meter first.
        await large.waitForFunction(() =>
          [...document.querySelectorAll<HTMLElement>('.meter__bar')].some((bar) => parseFloat(bar.style.height) > 2),
        );
        await shoot('recording');
        await overlay.page.keyboard.press('Escape');
      });
      shots.push(shoot('transcribing'), shoot('rewriting-cloud'));
      await dictation;
      await Promise.all(shots);
    } finally {
      speech.remove();
    }
    await until('the overlay to hide', async () => !(await overlayVisible(program.control)));

    const shown = await pillState(overlay.page);
    expect(shown.slice(shown.indexOf('recording'))).toEqual(['recording', 'transcribing', 'rewriting-cloud', 'done', 'hidden']);
    const states = (await recorded(overlay.page)).events
      .filter((e) => e.event === 'pipeline-state')
      .map((e) => (e.payload as { state: string }).state)
      .filter((state, i, all) => state !== all[i - 1]);
    expect(states).toEqual(['recording', 'transcribing', 'rewriting', 'injecting', 'idle']);
    // Escape reached the program's cancel command (which, as the program stands, stops nothing).
    await until('the cancel request in the log', async () => program.log().includes('cancel_pipeline requested'));
    expect((await recorded(overlay.page)).violations).toEqual([]);
    expect(overlay.problems).toEqual([]);
    expect((await fake.requests()).filter((r) => r.path === '/proxy/chat/completions')).toHaveLength(1);
  });

  it('draws each state as a pill in a see-through window', async () => {
    const { program } = rig;
    const overlay = await openWindow(context, program.control, 'overlay');
    const page = overlay.page;
    const large = (await openWindow(zoomed, program.control, 'overlay')).page;
    const emit = (state: string, extra: Partial<PipelineStateEvent> = {}) =>
      program.control.op('emit', { event: 'pipeline-state', payload: pipelineStateEvent(state, extra), label: 'overlay' });
    const style = (selector: string, property: string) =>
      page.locator(selector).evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);

    // Each row: the state emitted, extra fields, the pill's class, its text and the text's colour token.
    const rows: [string, Partial<PipelineStateEvent>, string, string, string][] = [
      ['recording', {}, 'recording', '', ''],
      ['transcribing', {}, 'transcribing', 'Transkribiere…', '--kv-text-muted'],
      ['rewriting', { rewrite_provider: 'noop' }, 'rewriting', 'Bearbeite…', '--kv-text-muted'],
      ['rewriting', {}, 'rewriting-cloud', 'Feinschliff…', '--kv-warn'],
      ['injecting', {}, 'done', 'Fertig', '--kv-ok'],
      ['error', { error_message: '' }, 'error', 'Fehler', '--kv-err'],
      ['error', { error_message: 'Nicht eingefügt: Taste gehalten.' }, 'error-sentence', 'Nicht eingefügt: Taste gehalten.', '--kv-err'],
      [
        'error',
        { error_message: 'Transkription fehlgeschlagen: Zeitüberschreitung beim Server' },
        'error-long',
        'Transkription fehlgeschlagen: Zeitüberschreitung beim Server',
        '--kv-err',
      ],
    ];
    for (const [state, extra, shown, text, colour] of rows) {
      await emit(state, extra);
      const pillClass = shown.startsWith('error-') ? 'error' : shown;
      await page.locator(`.pill--${pillClass}`).filter({ hasText: text }).waitFor();
      // Let one-shot animations settle before the picture.
      await page.waitForTimeout(800);
      const png = await keepScreenshot(page, `overlay-${shown}`, { omitBackground: true });
      await large.locator(`.pill--${pillClass}`).filter({ hasText: text }).waitFor();
      await keepScreenshot(large, `overlay-${shown}@4x`, { omitBackground: true });
      // Around the rounded pill only its soft black shadow shows (faintest at the top corners);
      // the pill itself is 88 % opaque.
      for (const [x, y, most] of corners) {
        const [r, g, b, a] = pixel(png, x, y);
        expect([r, g, b], `${shown}: corner ${x},${y}`).toEqual([0, 0, 0]);
        expect(a, `${shown}: corner ${x},${y}`).toBeLessThanOrEqual(most);
      }
      expect(pixel(png, 75, 16)[3], `${shown}: middle`).toBeGreaterThanOrEqual(224);
      if (text) {
        const textColour = await style('.pill__text', 'color');
        const token = await page.evaluate((t) => {
          const probe = document.createElement('span');
          probe.style.color = `var(${t})`;
          document.querySelector('.pill')!.append(probe);
          const value = getComputedStyle(probe).color;
          probe.remove();
          return value;
        }, colour);
        expect(textColour, shown).toBe(token);
        // An error is a sentence on two smaller lines.
        expect(await style('.pill__text', 'font-size')).toBe(pillClass === 'error' ? '10px' : '12px');
      }
      if (shown === 'error-sentence') {
        const whole = await page
          .locator('.pill__text')
          .evaluate((el) => el.scrollHeight <= el.clientHeight && el.scrollWidth <= el.clientWidth && el.clientHeight > 12);
        expect(whole, 'a short sentence shows whole, on two lines').toBe(true);
      }
    }
    // The long message is clipped inside the pill after its second line.
    const clipped = await page.locator('.pill__text').evaluate((el) => el.scrollHeight > el.clientHeight);
    expect(clipped).toBe(true);
    expect(await style('.pill', 'background-color')).toBe('rgba(14, 18, 28, 0.88)');
    expect(await style('.pill', 'border-radius')).toBe('999px');

    await emit('recording');
    await page.locator('.pill--recording').waitFor();
    expect(await page.locator('.meter__bar').count()).toBe(16);
    expect(await style('.pill__lead', 'width')).toBe('20px');

    // Idle blanks the page at once, while the program hides the window later: all of it see-through.
    await emit('idle');
    await page.locator('.pill').waitFor({ state: 'detached' });
    const blank = decodeRgbaPng(await keepScreenshot(page, 'overlay-idle', { omitBackground: true })) as { rgba: Buffer };
    expect(blank.rgba.filter((_byte, i) => i % 4 === 3).every((alpha) => alpha === 0)).toBe(true);
    expect(await pillState(page)).toContain('done');
    // Nothing mounted in view is no failure: the fallback stays hidden past its two seconds.
    await page.waitForTimeout(2500);
    expect(await style('#overlay-error', 'display')).toBe('none');
    expect((await recorded(page)).violations).toEqual([]);
    expect(overlay.problems).toEqual([]);
  });

  it('shows the fallback notice when its script cannot load', async () => {
    const { program } = rig;
    const url = await program.control.pageUrl('overlay');
    const { page } = await openPage(context, url, (p) =>
      p.route(/\/assets\/overlay-[^/]+\.js$/, (route) => route.abort()),
    );
    const box = page.locator('#overlay-error');
    await box.waitFor({ state: 'visible', timeout: 10_000 });
    expect(await box.textContent()).toBe(
      '[overlay] 2s abgelaufen - Svelte-Modul hat sich nicht gemountet. Moeglicher CSP- oder Module-Load-Fehler.',
    );
    await keepScreenshot(page, 'overlay-fallback');
    expect((await recorded(page)).violations).toEqual([]);
  });
});
