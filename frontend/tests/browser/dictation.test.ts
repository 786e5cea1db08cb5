// One dictation through the real program, watched by its own pages in Chromium: the main page
// (at its login screen) logs in with the pages' commands and receives every pipeline state;
// the overlay page shows the states and the live level while the dictation chord is held on the
// virtual desktop and spoken German plays into the virtual microphone; the transcript arrives in
// the window that had the focus.
import type { Browser, BrowserContext } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { KEY, dictate, logIn, overlayVisible, speak, startRig, type Rig } from './dictation-rig';
import { invokeAs, newContext, openWindow, recorded, until } from './helpers';
import { launchBrowser } from './launch';

const SENTENCE = 'Hallo, das ist ein kurzer Test der Spracherkennung.';

let rig: Rig;
let browser: Browser;
let context: BrowserContext;

beforeAll(async () => {
  [rig, browser] = await Promise.all([startRig(SENTENCE), launchBrowser()]);
  context = await newContext(browser);
});

afterAll(async () => {
  await context?.close();
  await Promise.all([browser?.close(), rig?.stop()]);
});

// The states in order, a repeated one once (transcribing comes again with the trimmed duration).
const states = (events: { event: string; payload: unknown }[]) =>
  events
    .filter((e) => e.event === 'pipeline-state')
    .map((e) => (e.payload as { state: string }).state)
    .filter((state, i, all) => state !== all[i - 1]);

describe('a dictation through the program', () => {
  it('logs in, dictates on the virtual desktop and shows every state on the pages', async () => {
    const { program, fake } = rig;
    const main = await openWindow(context, program.control, 'main');
    await main.page.getByRole('heading', { name: 'Schön, dass du da bist' }).waitFor();
    await logIn(program, main.page, main.secret);
    expect(await invokeAs(main.page, program.origin, main.secret, 'voxtral_status')).toMatchObject({
      ok: true,
      value: { ready: true },
    });

    const overlay = await openWindow(context, program.control, 'overlay');
    const speech = speak(SENTENCE);
    try {
      await dictate(program.control, speech, SENTENCE + ' ');
    } finally {
      speech.remove();
    }
    await until('the overlay to hide', async () => !(await overlayVisible(program.control)));

    for (const page of [main.page, overlay.page]) {
      const { events, violations } = await recorded(page);
      expect(states(events)).toEqual(['recording', 'transcribing', 'injecting', 'idle']);
      expect(violations).toEqual([]);
    }
    const levels = (await recorded(overlay.page)).events.filter((e) => e.event === 'audio-level');
    expect(levels.some((e) => (e.payload as { level: number }).level > 0)).toBe(true);

    const transcriptions = (await fake.requests()).filter((r) => r.path === '/proxy/audio/transcriptions');
    expect(transcriptions).toHaveLength(1);
    expect(transcriptions[0].headers).toContainEqual(['Authorization', `Bearer ${KEY}`]);
    expect(transcriptions[0].parts.find((p) => p.name === 'file')?.filename).toBe('audio.wav');
    expect(main.problems).toEqual([]);
    expect(overlay.problems).toEqual([]);

    expect(await program.quit()).toBe(0);
  });
});
