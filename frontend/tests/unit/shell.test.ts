import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Message = Record<string, unknown>;

// Stands in for the page's WebSocket; the test plays the program's side.
class FakeSocket {
  static all: FakeSocket[] = [];
  sent: Message[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((message: { data: unknown }) => void) | null = null;
  onclose: ((event: { code: number }) => void) | null = null;

  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close() {}

  open() {
    this.onopen?.();
  }
  push(message: Message) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  drop() {
    this.onclose?.({ code: 1006 });
  }
  last(): Message {
    return this.sent[this.sent.length - 1];
  }
}

const SECRET = 'ab'.repeat(32);
const flush = () => vi.advanceTimersByTimeAsync(0);

async function loadShell(address = '/index.html') {
  window.history.replaceState(null, '', address);
  vi.resetModules();
  return import('../../src/lib/shell');
}

// Loads the adapter with a secret and answers hello with a welcome.
async function connected() {
  const shell = await loadShell(`/index.html#kv-secret=${SECRET}`);
  const done = shell.invoke('app_info');
  const socket = FakeSocket.all[0];
  socket.open();
  socket.push({ t: 'welcome', label: 'main' });
  socket.push({ t: 'reply', id: socket.last().id, ok: true, value: { version: '0.7.2' } });
  await done;
  return { shell, socket };
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  vi.stubGlobal('WebSocket', FakeSocket);
  window.sessionStorage.clear();
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('window secret', () => {
  it('moves the secret from the fragment to session storage and says hello with it', async () => {
    const shell = await loadShell(`/index.html?x=1#kv-secret=${SECRET}`);
    expect(window.location.hash).toBe('');
    expect(window.location.pathname + window.location.search).toBe('/index.html?x=1');
    expect(window.sessionStorage.getItem('kv:secret')).toBe(SECRET);

    void shell.invoke('app_info');
    const socket = FakeSocket.all[0];
    expect(socket.url).toBe('ws://127.0.0.1:4567/__kv/bridge');
    expect(socket.sent).toEqual([]);
    socket.open();
    expect(socket.sent).toEqual([{ t: 'hello', secret: SECRET }]);
  });

  it('keeps working after a reload from the stored secret', async () => {
    await loadShell(`/index.html#kv-secret=${SECRET}`);
    const reloaded = await loadShell('/index.html');
    void reloaded.invoke('app_info');
    FakeSocket.all[0].open();
    expect(FakeSocket.all[0].sent[0]).toEqual({ t: 'hello', secret: SECRET });
  });

  it.each([
    ['no fragment and nothing stored', '/index.html'],
    ['a malformed secret', '/index.html#kv-secret=1234'],
    ['an upper-case secret', `/index.html#kv-secret=${SECRET.toUpperCase()}`],
  ])('stays disconnected with %s', async (_name, address) => {
    const shell = await loadShell(address);
    expect(window.location.hash).toBe('');
    await expect(shell.invoke('app_info')).rejects.toThrow('Keine Verbindung zum Programm');
    await expect(shell.listen('pipeline-state', () => {})).rejects.toThrow('Keine Verbindung zum Programm');
    await expect(shell.currentWindow().minimize()).rejects.toThrow('Keine Verbindung zum Programm');
    expect(FakeSocket.all).toEqual([]);
    expect(window.sessionStorage.getItem('kv:secret')).toBeNull();
  });
});

describe('calls', () => {
  it('sends calls made before the welcome after it, and matches replies by id', async () => {
    const shell = await loadShell(`/index.html#kv-secret=${SECRET}`);
    const first = shell.invoke('list_history', { maxEntries: 5 });
    const second = shell.invoke('cancel_pipeline');
    const socket = FakeSocket.all[0];
    socket.open();
    expect(socket.sent).toHaveLength(1);
    socket.push({ t: 'welcome', label: 'main' });

    const [a, b] = socket.sent.slice(1);
    expect(a).toMatchObject({ t: 'invoke', cmd: 'list_history', args: { maxEntries: 5 } });
    expect(b).toMatchObject({ t: 'invoke', cmd: 'cancel_pipeline', args: {} });
    expect(a.id).not.toBe(b.id);

    socket.push({ t: 'reply', id: b.id, ok: false, error: 'Command cancel_pipeline not found' });
    socket.push({ t: 'reply', id: a.id, ok: true, value: [1, 2] });
    socket.push({ t: 'reply', id: a.id, ok: true, value: 'a second answer is ignored' });
    await expect(first).resolves.toEqual([1, 2]);
    await expect(second).rejects.toThrow('Command cancel_pipeline not found');
  });

  it('ignores malformed messages and replies to unknown ids', async () => {
    const { shell, socket } = await connected();
    const call = shell.invoke('app_info');
    socket.onmessage?.({ data: 'not json' });
    socket.onmessage?.({ data: '[1]' });
    socket.push({ t: 'reply', id: 999, ok: true, value: 1 });
    socket.push({ t: 'reply', id: socket.last().id, ok: true });
    await expect(call).resolves.toBeNull();
  });

  it('refuses a call too large for the program before sending it', async () => {
    const { shell, socket } = await connected();
    const sent = socket.sent.length;
    await expect(shell.invoke('add_text_snippet', { text: 'x'.repeat(1024 * 1024) })).rejects.toThrow(
      'Anfrage an das Programm ist zu groß',
    );
    expect(socket.sent).toHaveLength(sent);
  });

  // Every binding speaks the shell command the program expects.
  it.each([
    ['minimize', (s: Shell) => s.currentWindow().minimize(), 'window', 'minimize', {}],
    ['toggleMaximize', (s: Shell) => s.currentWindow().toggleMaximize(), 'window', 'toggle_maximize', {}],
    ['close', (s: Shell) => s.currentWindow().close(), 'window', 'close', {}],
    ['startDragging', (s: Shell) => s.currentWindow().startDragging(), 'window', 'start_dragging', {}],
    ['isMaximized', (s: Shell) => s.currentWindow().isMaximized(), 'window', 'is_maximized', {}],
    ['openUrl', (s: Shell) => s.openUrl('https://a.example/'), 'opener', 'open_url', { url: 'https://a.example/' }],
    ['check', async (s: Shell) => (await s.loadUpdater()).check(), 'updater', 'check', {}],
    ['relaunch', async (s: Shell) => (await s.loadProcess()).relaunch(), 'process', 'restart', {}],
    ['exit', async (s: Shell) => (await s.loadProcess()).exit(3), 'process', 'exit', { code: 3 }],
  ])('%s sends its shell command', async (_name, run, group, cmd, args) => {
    const { shell, socket } = await connected();
    const done = run(shell);
    await vi.waitFor(() => expect(socket.last()).toMatchObject({ t: 'shell', group, cmd, args }));
    socket.push({ t: 'reply', id: socket.last().id, ok: true, value: true });
    await done;
  });
});

type Shell = Awaited<ReturnType<typeof loadShell>>;

describe('updater', () => {
  it('installs the confirmed offer and hands its download events over in order', async () => {
    const { shell, socket } = await connected();
    const seen: unknown[] = [];
    const updater = await shell.loadUpdater();
    const done = updater.downloadAndInstall({ handle: 'h1', version: '0.8.0' }, (e) => seen.push(e));
    await vi.waitFor(() => expect(socket.last()).toMatchObject({ cmd: 'listen', args: { event: 'kv:updater-download' } }));
    socket.push({ t: 'reply', id: socket.last().id, ok: true, value: null });
    await vi.waitFor(() =>
      expect(socket.last()).toMatchObject({
        t: 'shell',
        group: 'updater',
        cmd: 'download_and_install',
        args: { handle: 'h1', version: '0.8.0' },
      }),
    );
    const call = socket.last().id;
    const events = [
      { event: 'Started', data: { content_length: 10 } },
      { event: 'Progress', data: { chunk_length: 10 } },
      { event: 'Finished' },
    ];
    for (const payload of events) socket.push({ t: 'event', event: 'kv:updater-download', payload });
    socket.push({ t: 'reply', id: call, ok: true, value: null });
    await done;
    expect(seen).toEqual(events);
    // The handler is gone afterwards.
    expect(socket.last()).toMatchObject({ cmd: 'unlisten', args: { event: 'kv:updater-download' } });
  });

  it('rejects with the program\'s text and lets go of its handler', async () => {
    const { shell, socket } = await connected();
    const updater = await shell.loadUpdater();
    const done = updater.downloadAndInstall({ handle: 'h1', version: '0.8.0' });
    await vi.waitFor(() => expect(socket.last()).toMatchObject({ cmd: 'listen' }));
    socket.push({ t: 'reply', id: socket.last().id, ok: true, value: null });
    await vi.waitFor(() => expect(socket.last()).toMatchObject({ cmd: 'download_and_install' }));
    socket.push({ t: 'reply', id: socket.last().id, ok: false, error: 'Update abgelehnt: Signatur passt nicht zum Paket' });
    await expect(done).rejects.toThrow('Update abgelehnt: Signatur passt nicht zum Paket');
    expect(socket.last()).toMatchObject({ cmd: 'unlisten' });
  });
});

describe('events', () => {
  it('fans an event out to every handler and subscribes once per name', async () => {
    const { shell, socket } = await connected();
    const seen: string[] = [];
    const broken = vi.fn(() => {
      throw new Error('handler fault');
    });
    const first = shell.listen<{ state: string }>('pipeline-state', (e) => seen.push(`a:${e.payload.state}`));
    const second = shell.listen<{ state: string }>('pipeline-state', (e) => seen.push(`b:${e.payload.state}`));
    const third = shell.listen('pipeline-state', broken);
    const listens = socket.sent.filter((m) => m.cmd === 'listen');
    expect(listens).toEqual([
      { t: 'shell', id: listens[0].id, group: 'event', cmd: 'listen', args: { event: 'pipeline-state' } },
    ]);
    socket.push({ t: 'reply', id: listens[0].id, ok: true, value: null });
    const [stopA, stopB, stopBroken] = await Promise.all([first, second, third]);

    socket.push({ t: 'event', event: 'pipeline-state', payload: { state: 'recording' } });
    socket.push({ t: 'event', event: 'audio-level', payload: { level: 0.5 } });
    expect(seen).toEqual(['a:recording', 'b:recording']);
    stopBroken();

    stopA();
    stopA();
    socket.push({ t: 'event', event: 'pipeline-state', payload: { state: 'idle' } });
    expect(seen).toEqual(['a:recording', 'b:recording', 'b:idle']);
    expect(socket.sent.some((m) => m.cmd === 'unlisten')).toBe(false);

    stopB();
    expect(socket.last()).toMatchObject({ t: 'shell', group: 'event', cmd: 'unlisten', args: { event: 'pipeline-state' } });
    socket.push({ t: 'event', event: 'pipeline-state', payload: { state: 'error' } });
    expect(seen).toHaveLength(3);
    expect(broken).toHaveBeenCalledTimes(1);
    // The fault still surfaces as an uncaught error of the page.
    await expect(flush()).rejects.toThrow('handler fault');
  });

  it('removes the handler when the subscription is refused', async () => {
    const { shell, socket } = await connected();
    const handler = vi.fn();
    const listening = shell.listen('bad name', handler);
    socket.push({ t: 'reply', id: socket.last().id, ok: false, error: 'invalid event name' });
    await expect(listening).rejects.toThrow('invalid event name');
    socket.push({ t: 'event', event: 'bad name', payload: null });
    expect(handler).not.toHaveBeenCalled();
  });

  it('delivers the resize event of the window as its size', async () => {
    const { shell, socket } = await connected();
    const sizes: unknown[] = [];
    const listening = shell.currentWindow().onResized((size) => sizes.push(size));
    expect(socket.last()).toMatchObject({ cmd: 'listen', args: { event: 'kv:window-resized' } });
    socket.push({ t: 'reply', id: socket.last().id, ok: true, value: null });
    await listening;
    socket.push({ t: 'event', event: 'kv:window-resized', payload: { width: 800, height: 600, maximized: false } });
    expect(sizes).toEqual([{ width: 800, height: 600, maximized: false }]);
  });
});

describe('a dropped connection', () => {
  it('rejects pending calls, reconnects with back-off and renews the subscriptions', async () => {
    const { shell, socket } = await connected();
    const states: string[] = [];
    const listening = shell.listen<{ state: string }>('pipeline-state', (e) => states.push(e.payload.state));
    socket.push({ t: 'reply', id: socket.last().id, ok: true, value: null });
    await listening;
    const pending = shell.invoke('list_history');
    pending.catch(() => {});

    socket.drop();
    await expect(pending).rejects.toThrow('Verbindung zum Programm unterbrochen');
    await expect(shell.invoke('app_info')).rejects.toThrow('Keine Verbindung zum Programm');

    // The first attempt fails before the welcome; the next one waits longer.
    await vi.advanceTimersByTimeAsync(250);
    expect(FakeSocket.all).toHaveLength(2);
    FakeSocket.all[1].open();
    FakeSocket.all[1].drop();
    await vi.advanceTimersByTimeAsync(499);
    expect(FakeSocket.all).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSocket.all).toHaveLength(3);

    const again = FakeSocket.all[2];
    again.open();
    again.push({ t: 'welcome', label: 'main' });
    expect(again.sent).toEqual([
      { t: 'hello', secret: SECRET },
      { t: 'shell', id: again.last().id, group: 'event', cmd: 'listen', args: { event: 'pipeline-state' } },
    ]);
    again.push({ t: 'reply', id: again.last().id, ok: true, value: null });
    again.push({ t: 'event', event: 'pipeline-state', payload: { state: 'recording' } });
    expect(states).toEqual(['recording']);
  });

  it('rejects calls still waiting for the welcome when the program refuses the socket', async () => {
    const shell = await loadShell(`/index.html#kv-secret=${SECRET}`);
    const call = shell.invoke('app_info');
    FakeSocket.all[0].open();
    FakeSocket.all[0].drop();
    await expect(call).rejects.toThrow('Keine Verbindung zum Programm');
    // Without subscriptions nothing reconnects until the page calls again.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(FakeSocket.all).toHaveLength(1);
    const next = shell.invoke('app_info');
    expect(FakeSocket.all).toHaveLength(2);
    FakeSocket.all[1].open();
    FakeSocket.all[1].push({ t: 'welcome', label: 'main' });
    FakeSocket.all[1].push({ t: 'reply', id: FakeSocket.all[1].last().id, ok: true, value: 7 });
    await expect(next).resolves.toBe(7);
  });
});

describe('the connection as the page shows it', () => {
  it('is disconnected without a secret, and follows welcome, drop and renewed welcome with one', async () => {
    const lonely = await loadShell('/index.html');
    const none: string[] = [];
    lonely.watchConnection((c) => none.push(c));
    expect(none).toEqual(['disconnected']);

    const shell = await loadShell(`/index.html#kv-secret=${SECRET}`);
    const seen: string[] = [];
    const stop = shell.watchConnection((c) => seen.push(c));
    const listening = shell.listen('pipeline-state', () => undefined);
    const socket = FakeSocket.all[0];
    socket.open();
    socket.push({ t: 'welcome', label: 'main' });
    socket.push({ t: 'reply', id: socket.last().id, ok: true, value: null });
    await listening;
    socket.drop();
    await vi.advanceTimersByTimeAsync(250);
    FakeSocket.all[1].open();
    FakeSocket.all[1].push({ t: 'welcome', label: 'main' });
    stop();
    FakeSocket.all[1].drop();
    expect(seen).toEqual(['connecting', 'connected', 'disconnected', 'connected']);
  });
});
