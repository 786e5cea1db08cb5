// The real program for the browser tests: a fresh data folder, any free port, no display, its
// test-control channel, the loopback fake API server (the service, its accounts and sync vaults,
// and its speech-to-text proxy; the pages reach it as the program does),
// and a throw-away Secret Service (scripts/with-keyring.sh), so that a login through the pages'
// commands can store its key as on a desktop.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { TestControl } from './shell-host';

const START_TIMEOUT_MS = 90_000;

const repo = (path: string) => fileURLToPath(new URL(`../../../${path}`, import.meta.url));

// Set by scripts/run-tests.sh; the dev build otherwise.
function built(variable: string, devPath: string): string {
  const given = process.env[variable];
  const path = given ? resolve(given) : repo(devPath);
  if (!existsSync(path)) throw new Error(`${path} not found: build it first`);
  return path;
}

function cleanEnv(): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (key === 'DISPLAY' || key === 'WAYLAND_DISPLAY' || key === 'DBUS_SESSION_BUS_ADDRESS') continue;
    if (key.startsWith('KESTAVION_') || key === 'SPDLOG_LEVEL') continue;
    env[key] = value;
  }
  return env;
}

const exited = (child: ChildProcess) =>
  new Promise<number | null>((resolveExit) => {
    if (child.exitCode !== null || child.signalCode !== null) resolveExit(child.exitCode);
    else child.once('exit', (code) => resolveExit(code));
  });

// Its own process group, so that a wrapper and what it started end together.
function killGroup(child: ChildProcess) {
  if (child.exitCode !== null || child.signalCode !== null || child.pid === undefined) return;
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

// Waits for a line of the form NAME=value on the child's standard output.
function announced(child: ChildProcess, name: string, output: { text: string }): Promise<string> {
  return new Promise((resolveValue, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${name} within the time`)), START_TIMEOUT_MS);
    child.stdout!.on('data', () => {
      const match = new RegExp(`^${name}=(\\S+)\\n`, 'm').exec(output.text);
      if (match) {
        clearTimeout(timer);
        resolveValue(match[1]);
      }
    });
    child.once('exit', (code) => reject(new Error(`ended with ${code} before printing ${name}`)));
  });
}

export interface FakeApiServer {
  url: string;
  // The answer to every transcription request from now on.
  transcribe(text: string): Promise<void>;
  // The answer to every request of a method and path from now on: {json} or {status, body}, with
  // an optional delay_ms (see the fake's control requests).
  answer(method: string, path: string, reply: Record<string, unknown>): Promise<void>;
  requests(): Promise<RecordedRequest[]>;
  // The next answers to a method and path, in order, before its default (see the fake's scripts).
  script(method: string, path: string, replies: Record<string, unknown>[]): Promise<void>;
  // A control request of the fake ("/__fake/account/add" and the like); resolves with its answer.
  control<T = unknown>(path: string, body?: unknown): Promise<T>;
  stop(): Promise<void>;
}

export interface RecordedRequest {
  method: string;
  path: string;
  headers: [string, string][];
  body: string;
  parts: { name: string; filename: string | null }[];
}

export async function startFakeApiServer(): Promise<FakeApiServer> {
  const child = spawn(built('KESTAVION_FAKE_API_SERVER', 'build/dev/testing/kestavion-fake-api-server'), [], {
    env: cleanEnv(),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const output = { text: '' };
  child.stdout!.setEncoding('utf8');
  child.stdout!.on('data', (chunk: string) => (output.text += chunk));
  let url: string;
  try {
    url = await announced(child, 'FAKE_API_SERVER_URL', output);
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
  const control = async (path: string, body?: unknown) => {
    const answer = await fetch(url + path, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    if (!answer.ok) throw new Error(`${path}: ${answer.status} ${await answer.text()}`);
    return answer.text();
  };
  const answer = async (method: string, path: string, reply: Record<string, unknown>) => {
    await control('/__fake/default', { method, path, reply });
  };
  return {
    url,
    answer,
    async transcribe(text) {
      await answer('POST', '/proxy/audio/transcriptions', { json: { text, language: 'de' } });
    },
    async requests() {
      return JSON.parse(await control('/__fake/requests'));
    },
    async script(method, path, replies) {
      await control('/__fake/script', { method, path, replies });
    },
    async control<T>(path: string, body?: unknown) {
      return JSON.parse(await control(path, body)) as T;
    },
    async stop() {
      child.kill('SIGTERM');
      await exited(child);
    },
  };
}

export interface Program {
  origin: string;
  control: TestControl;
  // The program's data folder (KESTAVION_DATA_DIR).
  dataDir: string;
  // What the program logged so far, for failure messages.
  log(): string;
  // Ends it through the tray entry "Beenden"; resolves with its exit code.
  quit(): Promise<number | null>;
  // Resolves with its exit code once it has ended by itself (a restart after an update).
  exited(): Promise<number | null>;
  stop(): Promise<void>;
}

export interface ProgramOptions {
  // A folder of the caller's that outlives the program (for a restart on the same data); a fresh
  // one, removed at the end, by default.
  folder?: string;
  // The port the pages are served on (for a restart on the same origin); any free one by default.
  port?: number;
}

export async function startProgram(fake: FakeApiServer, options: ProgramOptions = {}): Promise<Program> {
  const folder = options.folder ?? mkdtempSync(join(tmpdir(), 'kestavion-program-'));
  const controlPath = join(folder, 'control.sock');
  const dataDir = join(folder, 'Kestavion');
  rmSync(controlPath, { force: true });
  // Its temporary files (update downloads) go into the folder, which goes with it.
  mkdirSync(join(folder, 'tmp'), { recursive: true });
  const env = Object.assign(cleanEnv(), {
    TMPDIR: join(folder, 'tmp'),
    KESTAVION_SHELL_PORT: String(options.port ?? 0),
    KESTAVION_TEST_CONTROL: controlPath,
    KESTAVION_DATA_DIR: dataDir,
    KESTAVION_API_URL: fake.url,
    // The sync client's own variable: the same server.
    KESTAVION_API_BASE: fake.url,
    KESTAVION_PROXY_URL: fake.url + '/proxy',
    NO_COLOR: '1',
  });
  const program = built('KESTAVION_PROGRAM', 'build/dev/kestavion-app/kestavion');
  const child = spawn('bash', [repo('scripts/with-keyring.sh'), program], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let log = '';
  for (const stream of [child.stdout!, child.stderr!]) {
    stream.setEncoding('utf8');
    stream.on('data', (chunk: string) => (log += chunk));
  }
  const cleanUp = async () => {
    killGroup(child);
    await exited(child);
    if (!options.folder) rmSync(folder, { recursive: true, force: true });
  };

  try {
    // Ready once its setup step is done: the tray exists.
    const deadline = Date.now() + START_TIMEOUT_MS;
    let control: TestControl | undefined;
    let port = 0;
    while (!port) {
      if (child.exitCode !== null) throw new Error(`the program ended with ${child.exitCode}`);
      if (Date.now() > deadline) throw new Error('the program did not come up');
      try {
        control ??= await TestControl.connect(controlPath);
        const state = await control.op<{ port: number; tray: unknown }>('state');
        if (state.tray !== null) port = state.port;
      } catch {
        control?.close();
        control = undefined;
      }
      if (!port) await new Promise((r) => setTimeout(r, 100));
    }
    const ready = control!;
    return {
      origin: `http://127.0.0.1:${port}`,
      control: ready,
      dataDir,
      log: () => log,
      exited: () => exited(child),
      async quit() {
        await ready.op('tray_menu', { id: 'quit' });
        const code = await exited(child);
        ready.close();
        return code;
      },
      async stop() {
        ready.close();
        await cleanUp();
      },
    };
  } catch (error) {
    await cleanUp();
    throw new Error(`${(error as Error).message}\n${log}`);
  }
}
