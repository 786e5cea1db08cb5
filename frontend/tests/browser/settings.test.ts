// The settings page in the real program's main window, in Chromium, against the virtual desktop:
// hotkeys recorded by pressing them on the page and proven by the program's registrations and by
// dictations with the new chords; a chord another program holds; the audio tab with virtual
// microphones, the live level, an unplugged device and a failed device listing. One program for
// the file: the tests follow one user in order.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { dictate, overlayVisible, speak, type Speech } from './dictation-rig';
import { keepScreenshot, newContext, recorded, until } from './helpers';
import { launchBrowser } from './launch';
import { openSignedIn, showPage, type MainWindow } from './main-window';
import { startFakeApiServer, startProgram, type FakeApiServer, type Program } from './program';

const SENTENCE = 'Das ist ein Test mit einer neuen Tastenkombination.';
const WINDOW = { width: 1100, height: 760 };
// Virtual-key codes of the desktop and the modifier bits of its hotkey registrations.
const VK = { ctrl: 17, alt: 18, shift: 16, win: 91, D: 68, J: 74, K: 75, P: 80, V: 86 };
const MOD = { alt: 1, ctrl: 2, shift: 4, win: 8 };

let fake: FakeApiServer;
let program: Program;
let browser: Browser;
let context: BrowserContext;
let main: MainWindow;
let speech: Speech;

interface Registration {
  id: number;
  modifiers: number;
  vk: number;
  foreign: boolean;
}

const registrations = () => program.control.op<Registration[]>('desktop_hotkeys');
const registered = async (id: number) => (await registrations()).find((r) => !r.foreign && r.id === id) ?? null;
// The program's own hotkeys are paused while the editor records a chord (so that they do not take
// its keys), and work again once the capture has ended.
const hotkeysPaused = async () => (await program.control.op<{ hotkeys_paused: boolean }>('state')).hotkeys_paused;
const hotkeysBack = () => until('the hotkeys to work again', async () => !(await hotkeysPaused()));
// The program's hotkey ids: push-to-talk, toggle, paste-last.
const ID = { dictation: 1, toggle: 0x5502, pasteLast: 0x5503 };

beforeAll(async () => {
  fake = await startFakeApiServer();
  await fake.transcribe(SENTENCE);
  [program, browser] = await Promise.all([startProgram(fake), launchBrowser()]);
  context = await newContext(browser, { viewport: WINDOW });
  main = await openSignedIn(context, fake, program);
  speech = speak(SENTENCE);
});

afterAll(async () => {
  speech?.remove();
  await context?.close();
  await Promise.all([browser?.close(), program?.stop(), fake?.stop()]);
});

afterEach(async () => {
  expect((await recorded(main.page)).violations).toEqual([]);
});

const row = (page: Page, action: string) => page.locator(`[data-testid=hotkey-${action}]`);
const rowButton = (page: Page, action: string, name: string) => row(page, action).getByRole('button', { name, exact: true });
const chipsOf = async (page: Page, action: string) => row(page, action).locator('.kv-kbd').allTextContents();

// Presses keys on the page: "+Control" down, "-Control" up.
async function keys(page: Page, ...steps: string[]) {
  for (const step of steps) {
    if (step[0] === '+') await page.keyboard.down(step.slice(1));
    else await page.keyboard.up(step.slice(1));
  }
}

describe('the hotkeys tab', () => {
  it("shows the program's bindings and stores a new push-to-talk chord that the next dictation answers to", async () => {
    const { page } = main;
    expect(await page.locator('.hero .kv-kbd').allTextContents()).toEqual(['Strg', 'Win']);
    await showPage(page, 'Einstellungen');
    expect(await page.getByRole('tab', { selected: true }).textContent()).toContain('Hotkeys');
    await until('the bindings', async () => (await chipsOf(page, 'paste_last_transcript')).join() === 'Strg,Alt,V');
    expect(await chipsOf(page, 'dictation')).toEqual(['Strg', 'Win']);
    expect(await row(page, 'dictation_toggle').locator('.hotkeys__control').innerText()).toContain('Nicht belegt');
    await keepScreenshot(page, 'settings-hotkeys');

    await rowButton(page, 'dictation', 'Ändern').click();
    await row(page, 'dictation').getByText('Tastenkombination drücken ...').waitFor();
    await keys(page, '+Control', '+Alt', '+j');
    await until('the preview', async () => (await chipsOf(page, 'dictation')).join() === 'Strg,Alt,J');
    expect(await hotkeysPaused()).toBe(true);
    await keepScreenshot(page, 'settings-hotkeys-capture');
    await keys(page, '-Alt', '-j', '-Control');
    await page.getByRole('status').filter({ hasText: 'Hotkey gespeichert und sofort aktiv.' }).waitFor();
    expect(await chipsOf(page, 'dictation')).toEqual(['Strg', 'Alt', 'J']);
    await keepScreenshot(page, 'settings-hotkeys-saved');
    await hotkeysBack();

    expect(await registered(ID.dictation)).toMatchObject({ modifiers: expect.any(Number), vk: VK.J });
    expect((await registered(ID.dictation))!.modifiers & 0xf).toBe(MOD.ctrl | MOD.alt);
    expect(await main.command('app_info')).toMatchObject({ hotkey: 'Ctrl + Alt + J', hotkey_registered: true });

    // The frame read the new binding: the overview shows it.
    await showPage(page, 'Übersicht');
    await until('the new chord on the overview', async () => (await page.locator('.hero .kv-kbd').allTextContents()).join() === 'Strg,Alt,J');
    await dictate(program.control, speech, SENTENCE + ' ', undefined, { chord: [VK.ctrl, VK.alt, VK.J] });
    expect(main.problems).toEqual([]);
  });

  it('says when another program holds the chord, and keeps the binding', async () => {
    const { page } = main;
    await program.control.op('desktop_register_foreign_hotkey', { modifiers: MOD.ctrl | MOD.alt, vk: VK.K });
    await showPage(page, 'Einstellungen');
    await until('the bindings', async () => (await chipsOf(page, 'dictation')).join() === 'Strg,Alt,J');
    await rowButton(page, 'dictation', 'Ändern').click();
    await keys(page, '+Control', '+Alt', '+k', '-k');
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toMatch(/^Hotkey konnte nicht registriert werden: \S/);
    await keys(page, '-Alt', '-Control');
    await keepScreenshot(page, 'settings-hotkeys-taken');
    // The capture stays open for another chord; the program keeps the old one.
    expect(await rowButton(page, 'dictation', 'Abbrechen').isEnabled()).toBe(true);
    expect((await registered(ID.dictation))!.vk).toBe(VK.J);
    expect(await main.command('app_info')).toMatchObject({ hotkey: 'Ctrl + Alt + J', hotkey_registered: true });
    await rowButton(page, 'dictation', 'Abbrechen').click();
    expect(await chipsOf(page, 'dictation')).toEqual(['Strg', 'Alt', 'J']);
    await hotkeysBack();
  });

  it('sets the toggle and paste-last hotkeys, which start a dictation and paste it again, and removes one', async () => {
    const { page } = main;
    await rowButton(page, 'dictation_toggle', 'Hotkey festlegen').click();
    await keys(page, '+Control', '+Shift', '+D', '-D', '-Shift', '-Control');
    await until('the toggle chord', async () => (await chipsOf(page, 'dictation_toggle')).join() === 'Strg,Umschalt,D');
    await rowButton(page, 'paste_last_transcript', 'Ändern').click();
    await keys(page, '+Control', '+Alt', '+p', '-p', '-Alt', '-Control');
    await until('the paste-last chord', async () => (await chipsOf(page, 'paste_last_transcript')).join() === 'Strg,Alt,P');
    await hotkeysBack();
    expect((await registered(ID.toggle))!.vk).toBe(VK.D);
    expect((await registered(ID.pasteLast))!.vk).toBe(VK.P);

    // One tap starts, the next stops and transcribes.
    await dictate(program.control, speech, SENTENCE + ' ', undefined, { toggle: [VK.ctrl, VK.shift, VK.D] });

    const { hwnd } = await program.control.op<{ hwnd: number }>('desktop_open_window', {
      title: 'Neue Nachricht - Editor',
      image_path: 'C:\\Windows\\notepad.exe',
    });
    await program.control.op('desktop_chord', { action: 'press', vks: [VK.ctrl, VK.alt, VK.P] });
    await program.control.op('desktop_chord', { action: 'release', vks: [VK.ctrl, VK.alt, VK.P] });
    await until('the pasted transcript', async () =>
      (await program.control.op<{ text: string }>('desktop_received', { hwnd })).text.includes(SENTENCE),
    );

    await rowButton(page, 'paste_last_transcript', 'Entfernen').click();
    await page.getByRole('status').filter({ hasText: 'Hotkey entfernt.' }).waitFor();
    expect(await row(page, 'paste_last_transcript').locator('.hotkeys__control').innerText()).toContain('Nicht belegt');
    await until('the paste-last hotkey to go', async () => (await registered(ID.pasteLast)) === null);
    expect(await main.command('get_hotkeys')).toMatchObject({ paste_last_transcript: { modifiers: ['Ctrl', 'Alt'], key: '' } });
    expect(main.problems).toEqual([]);
  });
});

describe('the audio tab', () => {
  const tab = (page: Page) => page.getByRole('tab', { name: 'Mikrofon & Audio' });
  const options = (page: Page) => page.getByLabel('Eingabegerät').locator('option').allTextContents();
  const banner = (page: Page) => page.locator('.audio__banner');
  let usb: number;

  it('lists the virtual microphones, stores a choice and names it when it is unplugged', async () => {
    const { page } = main;
    const { control } = program;
    ({ id: usb } = await control.op<{ id: number }>('mic_add', { name: 'USB-Mikrofon', source: { silence: { seconds: 1 } }, loop: true }));
    await control.op('mic_add', { name: 'Headset (Bluetooth)', source: { silence: { seconds: 1 } }, loop: true, default: true });
    await tab(page).click();
    expect(await tab(page).getAttribute('aria-selected')).toBe('true');
    await until('the microphones', async () => (await options(page)).length === 3);
    expect(await options(page)).toEqual([
      'Windows-Standard (Headset (Bluetooth))',
      'USB-Mikrofon',
      'Headset (Bluetooth) (Windows-Standard)',
    ]);
    expect(await banner(page).innerText()).toContain('kestavion nimmt mit Headset (Bluetooth) auf.');

    await page.getByLabel('Eingabegerät').selectOption('USB-Mikrofon');
    await until('the stored choice', async () => (await main.command('get_selected_mic')) === 'USB-Mikrofon');
    expect(await banner(page).innerText()).toContain('kestavion nimmt mit USB-Mikrofon auf.');
    await keepScreenshot(page, 'settings-audio');

    // The entry of the page shown keeps its tab.
    await page.locator('.nav-item').filter({ hasText: 'Einstellungen' }).click();
    expect(await tab(page).getAttribute('aria-selected')).toBe('true');

    await control.op('mic_remove', { id: usb });
    const note = page.getByRole('note');
    await note.waitFor();
    expect(await note.innerText()).toBe(
      'Das gespeicherte Gerät USB-Mikrofon ist aktuell nicht verbunden. kestavion fällt automatisch auf den Windows-Standard zurück, bis es wieder verfügbar ist.',
    );
    expect(await banner(page).innerText()).toContain('kestavion nimmt mit Headset (Bluetooth) auf.');
    await keepScreenshot(page, 'settings-audio-unplugged');
    ({ id: usb } = await control.op<{ id: number }>('mic_add', { name: 'USB-Mikrofon', source: { silence: { seconds: 1 } }, loop: true }));
    await note.waitFor({ state: 'detached' });
  });

  it('shows the live level while a microphone plays during a recording', async () => {
    const { page } = main;
    const { control } = program;
    const { id: tone } = await control.op<{ id: number }>('mic_add', {
      name: 'Tongenerator',
      source: { tone: { frequency_hz: 440, amplitude: 0.5, seconds: 1 } },
      loop: true,
    });
    await until('the tone generator', async () => (await options(page)).includes('Tongenerator'));
    await page.getByLabel('Eingabegerät').selectOption('Tongenerator');
    await until('the stored choice', async () => (await main.command('get_selected_mic')) === 'Tongenerator');

    const chord = [VK.ctrl, VK.alt, VK.J];
    await control.op('desktop_chord', { action: 'press', vks: chord });
    try {
      await page.locator('.pill').filter({ hasText: 'Aufnahme' }).waitFor();
      const value = page.getByTestId('level-value');
      await until('a level on the meter', async () => parseInt((await value.textContent()) ?? '0', 10) >= 50);
      const heights = await page
        .locator('.meter__row--up .meter__bar')
        .evaluateAll((bars) => bars.map((bar) => parseFloat((bar as HTMLElement).style.height)));
      expect(heights).toHaveLength(48);
      expect(Math.max(...heights)).toBeGreaterThan(20);
      expect(await page.locator('.meter__label').textContent()).toBe('PEGEL');
      await keepScreenshot(page, 'settings-audio-level');
    } finally {
      await control.op('desktop_chord', { action: 'release', vks: chord });
    }
    await page.getByText('Halte deinen Diktier-Hotkey und sprich, die Pegel-Anzeige tanzt mit.').waitFor();
    await until('the overlay to hide', async () => !(await overlayVisible(control)));
    await control.op('mic_remove', { id: tone });
    await page.getByLabel('Eingabegerät').selectOption('');
    await until('the default device again', async () => (await main.command('get_selected_mic')) === null);
  });

  it('survives a failed device listing and comes back on "Aktualisieren"', async () => {
    const { page } = main;
    const { control } = program;
    await control.op('mic_fail_enumeration', { error: 'Audiodienst antwortet nicht' });
    await page.locator('.audio__banner--error').waitFor();
    expect(await banner(page).innerText()).toContain('Kein Mikrofon erkannt');
    expect(await options(page)).toEqual(['Windows-Standard (-)']);
    await page.getByText('Kein Mikrofon, Pegel nicht verfügbar.').waitFor();
    await keepScreenshot(page, 'settings-audio-none');

    // The overview says so too, and its prompt leads back to this tab.
    await showPage(page, 'Übersicht');
    expect(await page.getByTestId('dashboard-status').innerText()).toBe('Kein Mikrofon');
    await keepScreenshot(page, 'dashboard-no-microphone');
    await page.locator('.hero__link').click();
    await until('the audio tab', async () => (await tab(page).getAttribute('aria-selected')) === 'true');

    await control.op('mic_fail_enumeration', { error: null });
    await page.getByRole('button', { name: 'Aktualisieren' }).click();
    await page.locator('.audio__banner--error').waitFor({ state: 'detached' });
    expect(await options(page)).toContain('USB-Mikrofon');
    // Only the frame's own log lines of the failed listing.
    expect(main.problems.filter((p) => !p.includes('list_microphones fehlgeschlagen'))).toEqual([]);
  });
});
