// The fake of lib/shell refuses what the bridge refuses, with the bridge's texts, from the command
// table exported by the build.
import { beforeEach, describe, expect, it } from 'vitest';
import { fake, invoke, listen, openUrl } from './fake-shell';

beforeEach(() => fake.reset());

describe('the fake shell', () => {
  it('knows the 60 commands of the dispatcher', () => {
    fake.answer('app_info', () => null);
    expect(fake.table!.commands).toHaveLength(60);
    expect(() => fake.answer('app_infos', () => null)).toThrow('Command app_infos not found');
  });

  // Each row: a call and the text it is refused with.
  it.each([
    ['list_historys', {}, 'Command list_historys not found'],
    ['set_history_max_entries', { max_entries: 50 }, 'command set_history_max_entries takes no argument max_entries'],
    ['set_history_max_entries', {}, 'command set_history_max_entries missing required key maxEntries'],
    [
      'set_history_max_entries',
      { maxEntries: '50' },
      'invalid args `maxEntries` for command `set_history_max_entries`: invalid type: string "50", expected u32',
    ],
    [
      'set_history_max_entries',
      { maxEntries: -1 },
      'invalid args `maxEntries` for command `set_history_max_entries`: invalid value: integer `-1`, expected u32',
    ],
    [
      'set_history_max_entries',
      { maxEntries: 1.5 },
      'invalid args `maxEntries` for command `set_history_max_entries`: invalid type: floating point `1.5`, expected u32',
    ],
    [
      'set_history_enabled',
      { enabled: null },
      'invalid args `enabled` for command `set_history_enabled`: invalid type: null, expected a boolean',
    ],
    // A misspelt optional argument would be ignored by the bridge.
    ['get_usage_stats', { today_cutoff_ms: 1 }, 'command get_usage_stats takes no argument today_cutoff_ms'],
    [
      'set_hotkey_binding',
      { request: { action: 'dictation', modifiers: 'Ctrl', key: '' } },
      'invalid args `request` for command `set_hotkey_binding`: invalid type: string "Ctrl", expected a sequence',
    ],
    [
      'set_hotkey_binding',
      { request: { action: 'dictation', key: '' } },
      'invalid args `request` for command `set_hotkey_binding`: missing field `modifiers`',
    ],
    [
      'set_translate_config',
      { translate: { enabled: 'ja' } },
      'invalid args `translate` for command `set_translate_config`: invalid type: string "ja", expected a boolean',
    ],
  ])('%s %j is refused', async (cmd, args, text) => {
    await expect(invoke(cmd, args)).rejects.toThrow(text);
    expect(fake.calls).toEqual([{ cmd, args }]);
  });

  it('passes what the bridge takes to the answer set by the test', async () => {
    fake.answer('set_history_max_entries', ({ maxEntries }) => ({ enabled: true, max_entries: maxEntries }));
    fake.answer('get_usage_stats', () => 'ok');
    fake.answer('set_hotkey_binding', () => null);
    fake.answer('set_selected_mic', () => {
      throw new Error('Konfiguration schreiben fehlgeschlagen: voll');
    });
    expect(await invoke('set_history_max_entries', { maxEntries: 50 })).toEqual({ enabled: true, max_entries: 50 });
    expect(await invoke('get_usage_stats', { todayCutoffMs: null })).toBe('ok');
    expect(await invoke('set_hotkey_binding', { request: ['dictation', ['Ctrl', 'Win'], ''] })).toBeNull();
    await expect(invoke('set_selected_mic', { name: 'USB' })).rejects.toThrow('Konfiguration schreiben fehlgeschlagen: voll');
    await expect(invoke('app_info')).rejects.toThrow('fake shell: no answer set for app_info');
  });

  it('delivers events to the listening handlers until they stop', async () => {
    const seen: unknown[] = [];
    const stop = await listen('pipeline-state', (event) => seen.push(event.payload));
    fake.emit('pipeline-state', { state: 'recording' });
    stop();
    fake.emit('pipeline-state', { state: 'idle' });
    expect(seen).toEqual([{ state: 'recording' }]);
    expect(fake.listening('pipeline-state')).toBe(0);
  });

  it('opens only the addresses the shell allows', async () => {
    await openUrl('https://www.kestavion.example/datenschutz');
    await expect(openUrl('file:///etc/passwd')).rejects.toThrow("opening 'file:///etc/passwd' is not allowed");
    expect(fake.shellCalls.map((c) => c.args.url)).toEqual(['https://www.kestavion.example/datenschutz', 'file:///etc/passwd']);
  });
});
