// The kept microphone list: which loads ask the program and which take the kept answer, with the
// program faked. An answer is kept only while no announced change or connection change can have
// slipped in; a failure is never kept.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MICROPHONES_CHANGED, microphoneList, sameMicrophones, type MicrophoneList } from '../../src/lib/audio/microphone-list';
import type { MicInfo } from '../../src/lib/records';
import { fake } from './fake-shell';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));

const USB: MicInfo = { name: 'USB-Mikrofon', is_default: true };
const HEADSET: MicInfo = { name: 'Headset', is_default: false };

let devices: MicInfo[] | Error = [USB];
let source: MicrophoneList | null = null;
const asked = () => fake.calls.filter((c) => c.cmd === 'list_microphones').length;

beforeEach(() => {
  fake.reset();
  devices = [USB];
  fake.answer('list_microphones', () => {
    if (devices instanceof Error) throw devices;
    return devices.map((m) => ({ ...m }));
  });
});

afterEach(() => {
  source?.close();
  source = null;
});

async function started(): Promise<MicrophoneList> {
  source = microphoneList();
  await vi.waitFor(() => expect(fake.listening(MICROPHONES_CHANGED)).toBe(1));
  await Promise.resolve();
  return source;
}

describe('the kept microphone list', () => {
  // Each row: what happens between a first load (kept) and a second one, and whether the second asks.
  it.each([
    ['nothing: the kept answer', (): void => undefined, false, false],
    ['the program announces a change', (): void => fake.emit(MICROPHONES_CHANGED, null), false, true],
    [
      'the connection drops and comes back',
      (): void => {
        fake.setConnection('disconnected');
        fake.setConnection('connected');
      },
      false,
      true,
    ],
    ['a load that asks anew (focus, "Aktualisieren")', (): void => undefined, true, true],
  ] as const)('%s', async (_name, between, fresh, asksAgain) => {
    const list = await started();
    expect(await list.load()).toEqual([USB]);
    expect(asked()).toBe(1);
    between();
    devices = [USB, HEADSET];
    const second = await list.load(fresh);
    expect(asked()).toBe(asksAgain ? 2 : 1);
    expect(second).toEqual(asksAgain ? [USB, HEADSET] : [USB]);
  });

  it('keeps no answer when a change was announced while it was on its way', async () => {
    const list = await started();
    let release: () => void = () => undefined;
    fake.answer('list_microphones', () => new Promise((done) => (release = () => done([USB]))));
    const first = list.load();
    await vi.waitFor(() => expect(asked()).toBe(1));
    fake.emit(MICROPHONES_CHANGED, null);
    release();
    expect(await first).toEqual([USB]);
    fake.answer('list_microphones', () => [HEADSET]);
    expect(await list.load()).toEqual([HEADSET]);
    expect(asked()).toBe(2);
  });

  it('keeps no failure and drops the kept answer on one; asks every time once closed', async () => {
    const list = await started();
    expect(await list.load()).toEqual([USB]);
    devices = new Error('Enumeration fehlgeschlagen: kaputt');
    await expect(list.load(true)).rejects.toThrow('Enumeration fehlgeschlagen: kaputt');
    await expect(list.load()).rejects.toThrow('Enumeration fehlgeschlagen: kaputt');
    devices = [USB];
    expect(await list.load()).toEqual([USB]);
    expect(asked()).toBe(4);
    list.close();
    expect(fake.listening(MICROPHONES_CHANGED)).toBe(0);
    await list.load();
    expect(asked()).toBe(5);
  });

  it('hands out copies: changing an answer leaves the kept one alone', async () => {
    const list = await started();
    (await list.load())[0].name = 'verändert';
    expect(await list.load()).toEqual([USB]);
  });

  it.each([
    [[USB, HEADSET], [USB, HEADSET], true],
    [[USB, HEADSET], [HEADSET, USB], false],
    [[USB], [{ ...USB, is_default: false }], false],
    [[USB], [USB, HEADSET], false],
    [[], [], true],
  ] as const)('sameMicrophones(%j, %j) is %s', (a, b, same) => {
    expect(sameMicrophones(a, b)).toBe(same);
  });
});
