// One dictation through the real program, watched by its own pages in Chromium: the main page
// logs in with the pages' commands and shows the version from app_info and every pipeline state;
// the overlay page shows the states and the live level while the dictation chord is held on the
// virtual desktop and spoken German plays into the virtual microphone; the transcript arrives in
// the window that had the focus.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser } from './launch';
import { startFakeApiServer, startProgram, type FakeApiServer, type Program } from './program';

const SENTENCE = 'Hallo, das ist ein kurzer Test der Spracherkennung.';
const KEY = 'kv-browser-test-key';
const CTRL = 17;
const LEFT_WIN = 91;

declare global {
  interface Window {
    __seen: { states: string[]; levels: string[] };
  }
}

// Runs in every page before its own scripts: notes each new text of the state and level fields.
function watchFields() {
  const seen = { states: [] as string[], levels: [] as string[] };
  window.__seen = seen;
  const note = (list: string[], id: string) => {
    const text = document.querySelector(`[data-testid=${id}]`)?.textContent;
    if (text != null && text !== list[list.length - 1]) list.push(text);
  };
  new MutationObserver(() => {
    note(seen.states, 'pipeline-state');
    note(seen.levels, 'audio-level');
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

interface Reply {
  ok: boolean;
  value?: unknown;
  error?: string;
}

// A program command sent the way the page's adapter sends it: over a bridge socket of the page,
// with the page's window secret.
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

// Polls until `check` holds.
async function until(what: string, check: () => Promise<boolean>, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

let fake: FakeApiServer;
let program: Program;
let browser: Browser;
let context: BrowserContext;
let sounds: string;

beforeAll(async () => {
  sounds = mkdtempSync(join(tmpdir(), 'kestavion-speech-'));
  [fake, browser] = await Promise.all([startFakeApiServer(), launchBrowser()]);
  await fake.transcribe(SENTENCE);
  program = await startProgram(fake);
  context = await browser.newContext();
  context.setDefaultTimeout(60_000);
  await context.addInitScript(watchFields);
});

afterAll(async () => {
  await context?.close();
  await Promise.all([browser?.close(), program?.stop()]);
  await fake?.stop();
  rmSync(sounds, { recursive: true, force: true });
});

async function openWindow(label: string): Promise<{ page: Page; secret: string }> {
  const url = await program.control.pageUrl(label);
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => document.documentElement.dataset.kvBridge === 'ready');
  return { page, secret: new URL(url).hash.replace('#kv-secret=', '') };
}

const seen = (page: Page) => page.evaluate(() => window.__seen);

describe('a dictation through the program', () => {
  it('logs in, dictates on the virtual desktop and shows every state on the pages', async () => {
    const main = await openWindow('main');
    await main.page.waitForFunction(() => document.querySelector('[data-testid=version]')?.textContent === '0.7.2');

    const bridge = program.origin.replace('http://', 'ws://') + '/__kv/bridge';
    const call = (cmd: string, args: object = {}) =>
      main.page.evaluate(invokeFromPage, { url: bridge, secret: main.secret, cmd, args });
    expect(await call('set_kestavion_api_key', { key: KEY })).toMatchObject({ ok: true, value: null });
    expect(await call('refresh_voxtral')).toMatchObject({ ok: true, value: null });
    expect(await call('voxtral_status')).toMatchObject({ ok: true, value: { ready: true } });

    const overlay = await openWindow('overlay');

    const spoken = join(sounds, 'spoken.wav');
    const speech = join(sounds, 'speech.wav');
    execFileSync('espeak-ng', ['-v', 'de', '-w', spoken, SENTENCE]);
    execFileSync('sox', [spoken, speech, 'pad', '0.3', '0.5']);
    const frames = Number(execFileSync('soxi', ['-s', speech], { encoding: 'utf8' }).trim());

    const control = program.control;
    const { id: mic } = await control.op<{ id: number }>('mic_add', {
      name: 'Mikrofon (espeak-ng)',
      source: { wav: speech },
      format: 'i16',
      pacing: 'realtime',
      default: true,
    });
    const { hwnd } = await control.op<{ hwnd: number }>('desktop_open_window', {
      title: 'Unbenannt - Editor',
      image_path: 'C:\\Windows\\notepad.exe',
    });
    const overlayVisible = async () => {
      const state = await control.op<{ windows: { label: string; visible: boolean }[] }>('state');
      return state.windows.find((w) => w.label === 'overlay')!.visible;
    };

    await control.op('desktop_chord', { action: 'press', vks: [CTRL, LEFT_WIN] });
    await until('the overlay to show', overlayVisible);
    await until('the speech to play', async () => (await control.op<{ frames: number }>('mic_status', { id: mic })).frames >= frames);
    await control.op('desktop_chord', { action: 'release', vks: [CTRL, LEFT_WIN] });

    await until('the text in the editor', async () => {
      const received = await control.op<{ text: string }>('desktop_received', { hwnd });
      return received.text === SENTENCE + ' ';
    });
    await until('the overlay to hide', async () => !(await overlayVisible()));

    const onMain = (await seen(main.page)).states;
    expect(onMain.slice(onMain.indexOf('recording'))).toEqual(['recording', 'transcribing', 'injecting', 'idle']);
    const onOverlay = await seen(overlay.page);
    expect(onOverlay.states).toEqual(['recording', 'transcribing', 'injecting']);  // the pill is gone when idle
    expect(onOverlay.levels.some((level) => Number(level) > 0)).toBe(true);

    const transcriptions = (await fake.requests()).filter((r) => r.path === '/proxy/audio/transcriptions');
    expect(transcriptions).toHaveLength(1);
    expect(transcriptions[0].headers).toContainEqual(['Authorization', `Bearer ${KEY}`]);
    expect(transcriptions[0].parts.find((p) => p.name === 'file')?.filename).toBe('audio.wav');

    expect(await program.quit()).toBe(0);
  });
});
