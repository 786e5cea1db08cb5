// A dictation through the real program for the browser tests: the program with the fake API server
// and test control, a login through a page's commands, spoken German (espeak-ng) in a virtual
// microphone, an editor window on the virtual desktop and the dictation chord.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { invokeAs, until } from './helpers';
import { startFakeApiServer, startProgram, type FakeApiServer, type Program } from './program';
import type { TestControl } from './shell-host';

export const KEY = 'kv-browser-test-key';
// The default dictation chord: Ctrl + Win.
export const CHORD = [17, 91];

export interface Rig {
  fake: FakeApiServer;
  program: Program;
  stop(): Promise<void>;
}

// The fake API server answering every transcription with `transcript`, and the program on it.
export async function startRig(transcript: string): Promise<Rig> {
  const fake = await startFakeApiServer();
  try {
    await fake.transcribe(transcript);
    const program = await startProgram(fake);
    return {
      fake,
      program,
      async stop() {
        await program.stop();
        await fake.stop();
      },
    };
  } catch (error) {
    await fake.stop();
    throw error;
  }
}

// Stores the account key through a page's commands and builds the speech-to-text client.
export async function logIn(program: Program, page: Page, secret: string): Promise<void> {
  for (const [cmd, args] of [
    ['set_kestavion_api_key', { key: KEY }],
    ['refresh_voxtral', {}],
  ] as const) {
    const reply = await invokeAs(page, program.origin, secret, cmd, args);
    if (!reply.ok) throw new Error(`${cmd}: ${reply.error}`);
  }
}

export interface Speech {
  wav: string;
  frames: number;
  remove(): void;
}

// The sentence spoken by espeak-ng, with a little silence before and after.
export function speak(sentence: string): Speech {
  const folder = mkdtempSync(join(tmpdir(), 'kestavion-speech-'));
  const spoken = join(folder, 'spoken.wav');
  const wav = join(folder, 'speech.wav');
  execFileSync('espeak-ng', ['-v', 'de', '-w', spoken, sentence]);
  execFileSync('sox', [spoken, wav, 'pad', '0.3', '0.5']);
  const frames = Number(execFileSync('soxi', ['-s', wav], { encoding: 'utf8' }).trim());
  return { wav, frames, remove: () => rmSync(folder, { recursive: true, force: true }) };
}

export async function overlayVisible(control: TestControl): Promise<boolean> {
  const state = await control.op<{ windows: { label: string; visible: boolean }[] }>('state');
  return state.windows.find((w) => w.label === 'overlay')!.visible;
}

export interface Dictation {
  // The editor window that received the text.
  hwnd: number;
}

export interface DictationOptions {
  // The chord held for the dictation (push-to-talk); Ctrl + Win by default.
  chord?: number[];
  // A chord tapped once to start and once more to stop (the toggle hotkey), in place of `chord`.
  toggle?: number[];
  // The window that takes the text; a new editor window by default.
  window?: { title: string; image_path: string };
}

// One dictation into a new window: the speech plays into a new default microphone (real time)
// while the chord is held (or between two taps of the toggle chord); `whileRecording` runs once
// the overlay shows. Resolves when the window holds `expected`.
export async function dictate(
  control: TestControl,
  speech: Speech,
  expected: string,
  whileRecording?: () => Promise<void>,
  options: DictationOptions = {},
): Promise<Dictation> {
  const { id: mic } = await control.op<{ id: number }>('mic_add', {
    name: 'Mikrofon (Sprachausgabe)',
    source: { wav: speech.wav },
    format: 'i16',
    pacing: 'realtime',
    default: true,
  });
  const { hwnd } = await control.op<{ hwnd: number }>(
    'desktop_open_window',
    options.window ?? { title: 'Unbenannt - Editor', image_path: 'C:\\Windows\\notepad.exe' },
  );
  const tap = async (vks: number[]) => {
    await control.op('desktop_chord', { action: 'press', vks });
    await control.op('desktop_chord', { action: 'release', vks });
  };
  const chord = options.chord ?? CHORD;
  if (options.toggle) await tap(options.toggle);
  else await control.op('desktop_chord', { action: 'press', vks: chord });
  await until('the overlay to show', () => overlayVisible(control));
  await whileRecording?.();
  await until(
    'the speech to play',
    async () => (await control.op<{ frames: number }>('mic_status', { id: mic })).frames >= speech.frames,
  );
  if (options.toggle) await tap(options.toggle);
  else await control.op('desktop_chord', { action: 'release', vks: chord });
  await until('the text in the editor', async () => {
    const received = await control.op<{ text: string }>('desktop_received', { hwnd });
    return received.text === expected;
  });
  await control.op('mic_remove', { id: mic });
  return { hwnd };
}
