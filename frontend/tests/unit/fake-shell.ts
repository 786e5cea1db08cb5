// A fake of `src/lib/shell` for component tests. It knows the dispatcher's command table (exported
// from the C++ table at build time into build/<preset>/frontend/command-table.json; the test
// configuration names it in KESTAVION_COMMAND_TABLE) and checks every call as the bridge does, with the bridge's texts, so a
// wrong command name, a missing, misspelt or mistyped argument fails here and not first in the
// program. Unlike the bridge it also refuses keys the command does not take: the bridge ignores
// them, which hides a misspelt optional argument.
//
//   vi.mock('../../src/lib/shell', () => import('./fake-shell'));
//   import { fake } from './fake-shell';
//   fake.answer('list_history', () => ({ enabled: true, ... }));
//   fake.emit('pipeline-state', {...});
//   fake.answerShell('updater', 'check', () => ({ version: '0.8.0', ... }));
//   fake.setConnection('disconnected');
//   fake.hotkeyPauses();   // [true, false]: the editor paused the global hotkeys and resumed them
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Args, Connection, EventHandler, PageWindow, UnlistenFn, WindowSize } from '../../src/lib/shell';
import type { DownloadEvent, UpdateInfo } from '../../src/lib/shell/updater';

// The updater's download event (as lib/shell/updater names it).
const DOWNLOAD_EVENT = 'kv:updater-download';

export { NO_CONNECTION, CONNECTION_LOST } from '../../src/lib/shell/bridge';
export type { Args, Connection, EventHandler, ShellEvent, UnlistenFn, PageWindow, WindowSize } from '../../src/lib/shell';

interface ArgEntry {
  key: string;
  type: string;
  optional: boolean;
}

interface CommandEntry {
  name: string;
  kind: 'sync' | 'async';
  args: ArgEntry[];
}

interface FieldEntry {
  key: string;
  type: string;
  required: boolean;
}

interface TypeEntry {
  expected: string;
  items?: string;
  fields?: FieldEntry[];
  tuple?: boolean;
}

export interface CommandTable {
  commands: CommandEntry[];
  types: Record<string, TypeEntry>;
}

function tablePath(): string {
  const given = process.env.KESTAVION_COMMAND_TABLE;
  if (!given) throw new Error('KESTAVION_COMMAND_TABLE is not set: run the tests with the frontend configuration');
  return resolve(given);
}

export function loadCommandTable(path = tablePath()): CommandTable {
  if (!existsSync(path)) throw new Error(`${path} not found: build the program first (it exports the command table)`);
  return JSON.parse(readFileSync(path, 'utf8')) as CommandTable;
}

// How the bridge names a JSON value in its texts.
function describe(value: unknown): string {
  if (value === null) return 'null';
  if (typeof value === 'boolean') return `boolean \`${value}\``;
  if (typeof value === 'number') return Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``;
  if (typeof value === 'string') return `string ${JSON.stringify(value)}`;
  if (Array.isArray(value)) return 'sequence';
  return 'map';
}

const U32_MAX = 4294967295;

// The bridge's reason text when the value does not fit the type, or null when it does.
function mismatch(table: CommandTable, typeName: string, value: unknown): string | null {
  const type = table.types[typeName];
  if (!type) return `unknown argument type ${typeName}`;
  const invalidType = () => `invalid type: ${describe(value)}, expected ${type.expected}`;
  switch (typeName) {
    case 'text':
      return typeof value === 'string' ? null : invalidType();
    case 'bool':
      return typeof value === 'boolean' ? null : invalidType();
    case 'u32':
    case 'u64': {
      if (typeof value !== 'number' || !Number.isInteger(value)) return invalidType();
      const max = typeName === 'u32' ? U32_MAX : Number.MAX_SAFE_INTEGER;
      return value < 0 || value > max ? `invalid value: ${describe(value)}, expected ${type.expected}` : null;
    }
  }
  if (type.items) {
    if (!Array.isArray(value)) return invalidType();
    for (const item of value) {
      const wrong = mismatch(table, type.items, item);
      if (wrong) return wrong;
    }
    return null;
  }
  if (type.fields) {
    if (type.tuple && Array.isArray(value)) {
      if (value.length !== type.fields.length) {
        return `invalid length ${value.length}, expected ${type.expected} with ${type.fields.length} elements`;
      }
      for (const [i, field] of type.fields.entries()) {
        const wrong = mismatch(table, field.type, value[i]);
        if (wrong) return wrong;
      }
      return null;
    }
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return invalidType();
    const object = value as Record<string, unknown>;
    for (const field of type.fields) {
      if (!(field.key in object)) {
        if (field.required) return `missing field \`${field.key}\``;
        continue;
      }
      const wrong = mismatch(table, field.type, object[field.key]);
      if (wrong) return wrong;
    }
    return null;
  }
  return null;
}

// The text the bridge (or, for an unknown key, this fake) rejects the call with; null when it passes.
export function checkCall(table: CommandTable, cmd: string, args: Args): string | null {
  const command = table.commands.find((c) => c.name === cmd);
  if (!command) return `Command ${cmd} not found`;
  for (const key of Object.keys(args)) {
    if (!command.args.some((a) => a.key === key)) return `command ${cmd} takes no argument ${key}`;
  }
  for (const arg of command.args) {
    const value = args[arg.key];
    if (arg.optional && (value === undefined || value === null)) continue;
    if (value === undefined) return `command ${cmd} missing required key ${arg.key}`;
    const wrong = mismatch(table, arg.type, value);
    if (wrong) return `invalid args \`${arg.key}\` for command \`${cmd}\`: ${wrong}`;
  }
  return null;
}

export interface Call {
  cmd: string;
  args: Args;
}

export interface ShellCall {
  group: string;
  cmd: string;
  args: Args;
}

type Answer = (args: Args) => unknown;

const OPENER_SCHEMES = /^(?:mailto|tel|http|https):/;

class ShellFake {
  table: CommandTable | null = null;
  // Every program command the page called (also the refused ones), in order.
  calls: Call[] = [];
  // Every shell command (window, opener, updater, process), in order.
  shellCalls: ShellCall[] = [];
  private answers = new Map<string, Answer>();
  private shellAnswers = new Map<string, Answer>();
  private handlers = new Map<string, Set<EventHandler>>();
  private connection: Connection = 'connected';
  private connectionWatchers = new Set<(connection: Connection) => void>();

  private commands(): CommandTable {
    this.table ??= loadCommandTable();
    return this.table;
  }

  // How the program answers a command from now on: the function's value (or promise) resolves the
  // call, a throw rejects it with the error's message.
  answer(cmd: string, answer: Answer): void {
    if (!this.commands().commands.some((c) => c.name === cmd)) throw new Error(`Command ${cmd} not found`);
    this.answers.set(cmd, answer);
  }

  // How a shell command (window, updater, process ...) answers from now on, as `answer` does for
  // program commands. Without one, is_maximized gives false and every other command null.
  answerShell(group: string, cmd: string, answer: Answer): void {
    this.shellAnswers.set(`${group}.${cmd}`, answer);
  }

  // The page's connection to the program, as the adapter reports it.
  setConnection(connection: Connection): void {
    this.connection = connection;
    for (const watcher of [...this.connectionWatchers]) watcher(connection);
  }

  watchConnection(watcher: (connection: Connection) => void): UnlistenFn {
    this.connectionWatchers.add(watcher);
    watcher(this.connection);
    return () => {
      this.connectionWatchers.delete(watcher);
    };
  }

  // Sends an event to the page's handlers.
  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler({ event, payload });
  }

  // The `paused` values of the hotkey pauses asked for, in order.
  hotkeyPauses(): boolean[] {
    return this.shellCalls.filter((c) => c.group === 'hotkeys' && c.cmd === 'pause').map((c) => c.args.paused as boolean);
  }

  listening(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  reset(): void {
    this.calls = [];
    this.shellCalls = [];
    this.answers.clear();
    this.shellAnswers.clear();
    this.handlers.clear();
    this.connection = 'connected';
    this.connectionWatchers.clear();
  }

  async invoke<T>(cmd: string, args: Args = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const refused = checkCall(this.commands(), cmd, args ?? {});
    if (refused) throw new Error(refused);
    const answer = this.answers.get(cmd);
    if (!answer) throw new Error(`fake shell: no answer set for ${cmd}`);
    try {
      return (await answer(args)) as T;
    } catch (error) {
      throw new Error(error instanceof Error ? error.message : String(error));
    }
  }

  async listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    const entry = handler as EventHandler;
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  async shell<T>(group: string, cmd: string, args: Args = {}): Promise<T> {
    this.shellCalls.push({ group, cmd, args });
    if (group === 'opener' && cmd === 'open_url' && !OPENER_SCHEMES.test(String(args.url))) {
      throw new Error(`opening '${String(args.url)}' is not allowed`);
    }
    const answer = this.shellAnswers.get(`${group}.${cmd}`);
    if (!answer) return (group === 'window' && cmd === 'is_maximized' ? false : null) as T;
    try {
      return (await answer(args)) as T;
    } catch (error) {
      throw new Error(error instanceof Error ? error.message : String(error));
    }
  }
}

export const fake = new ShellFake();

// The adapter's exports.
export const invoke = <T = unknown>(cmd: string, args: Args = {}) => fake.invoke<T>(cmd, args);
export const listen = <T = unknown>(event: string, handler: EventHandler<T>) => fake.listen<T>(event, handler);
export const shellCommand = <T = unknown>(group: string, cmd: string, args: Args = {}) =>
  fake.shell<T>(group, cmd, args);

const windowCommand = (cmd: string) => () => fake.shell<null>('window', cmd).then(() => undefined);
const pageWindow: PageWindow = {
  minimize: windowCommand('minimize'),
  toggleMaximize: windowCommand('toggle_maximize'),
  close: windowCommand('close'),
  startDragging: windowCommand('start_dragging'),
  isMaximized: () => fake.shell<boolean>('window', 'is_maximized'),
  onResized: (handler: (size: WindowSize) => void) =>
    fake.listen<WindowSize>('kv:window-resized', (event) => handler(event.payload)),
};

export const currentWindow = (): PageWindow => pageWindow;
export const pauseGlobalHotkeys = (paused: boolean) =>
  fake.shell<null>('hotkeys', 'pause', { paused }).then(() => undefined);
export const openUrl = (url: string) => fake.shell<null>('opener', 'open_url', { url }).then(() => undefined);
export const watchConnection = (watcher: (connection: Connection) => void) => fake.watchConnection(watcher);
// As the real bindings: the download's events reach `onEvent` while the command runs.
export const loadUpdater = async () => ({
  check: () => fake.shell<UpdateInfo | null>('updater', 'check'),
  async downloadAndInstall(
    update: Pick<UpdateInfo, 'handle' | 'version'>,
    onEvent: (event: DownloadEvent) => void = () => undefined,
  ) {
    const unlisten = await fake.listen<DownloadEvent>(DOWNLOAD_EVENT, (event) => onEvent(event.payload));
    try {
      await fake.shell<null>('updater', 'download_and_install', { handle: update.handle, version: update.version });
    } finally {
      unlisten();
    }
  },
});
export const loadProcess = async () => ({
  relaunch: () => fake.shell<null>('process', 'restart').then(() => undefined),
  exit: (code = 0) => fake.shell<null>('process', 'exit', { code }).then(() => undefined),
});
