// The shell host as a real process for the browser tests: any free port, a data folder of its own,
// no display, and its test-control socket, spoken to one JSON line at a time.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createConnection, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const START_TIMEOUT_MS = 60_000;

// Set by scripts/run-tests.sh; the dev build otherwise.
export function shellHostPath(): string {
  const given = process.env.KESTAVION_SHELL_HOST;
  const path = given
    ? resolve(given)
    : fileURLToPath(new URL('../../../build/dev/kestavion-shell/kestavion-shell-host', import.meta.url));
  if (!existsSync(path)) throw new Error(`kestavion-shell-host not found at ${path}: build it first`);
  return path;
}

export interface RequestLogEntry {
  seq: number;
  target: string;
  request: string;
  args: unknown;
  ok: boolean;
  error?: string;
}

// One connection to the test-control socket; requests are answered in order.
export class TestControl {
  private buffer = '';
  private readonly waiting: { resolve: (line: string) => void; reject: (error: Error) => void }[] = [];

  private constructor(private readonly socket: Socket) {
    socket.setEncoding('utf8');
    socket.on('data', (chunk: string) => {
      this.buffer += chunk;
      for (let at = this.buffer.indexOf('\n'); at >= 0; at = this.buffer.indexOf('\n')) {
        const line = this.buffer.slice(0, at);
        this.buffer = this.buffer.slice(at + 1);
        this.waiting.shift()?.resolve(line);
      }
    });
    const fail = () => {
      for (const w of this.waiting.splice(0)) w.reject(new Error('test control closed'));
    };
    socket.on('close', fail);
    socket.on('error', fail);
  }

  static connect(path: string): Promise<TestControl> {
    return new Promise((resolvePromise, reject) => {
      const socket = createConnection(path);
      socket.once('connect', () => resolvePromise(new TestControl(socket)));
      socket.once('error', reject);
    });
  }

  // Runs an op; resolves with its value, rejects with its error text.
  async op<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T> {
    const line = await new Promise<string>((resolveLine, reject) => {
      this.waiting.push({ resolve: resolveLine, reject });
      this.socket.write(JSON.stringify({ op, ...args }) + '\n');
    });
    const answer = JSON.parse(line) as { ok: boolean; value?: T; error?: string };
    if (!answer.ok) throw new Error(`${op}: ${answer.error}`);
    return answer.value as T;
  }

  async pageUrl(label: string): Promise<string> {
    return (await this.op<{ url: string }>('page_url', { label })).url;
  }

  requests(clear = false): Promise<RequestLogEntry[]> {
    return this.op<RequestLogEntry[]>('requests', { clear });
  }

  close(): void {
    this.socket.destroy();
  }
}

export interface ShellHost {
  origin: string;
  control: TestControl;
  // What the process wrote to stderr so far (its log), for failure messages.
  log(): string;
  stop(): Promise<void>;
}

function waitForExit(child: ChildProcess): Promise<void> {
  return new Promise((resolveExit) => {
    if (child.exitCode !== null || child.signalCode !== null) resolveExit();
    else child.once('exit', () => resolveExit());
  });
}

export async function startShellHost(): Promise<ShellHost> {
  const folder = mkdtempSync(join(tmpdir(), 'kestavion-browser-'));
  const controlPath = join(folder, 'control.sock');
  // The shell's runtime folder goes inside ours, so nothing is left behind.
  mkdirSync(join(folder, 'runtime'), { mode: 0o700 });
  const env: NodeJS.ProcessEnv = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (key === 'DISPLAY' || key === 'WAYLAND_DISPLAY' || key.startsWith('KESTAVION_')) continue;
    env[key] = value;
  }
  Object.assign(env, {
    KESTAVION_SHELL_PORT: '0',
    KESTAVION_TEST_CONTROL: controlPath,
    KESTAVION_DATA_DIR: join(folder, 'data'),
    // Nothing the pages ask of the service may leave the machine: a loopback port nobody serves.
    KESTAVION_API_URL: 'http://127.0.0.1:9',
    XDG_RUNTIME_DIR: join(folder, 'runtime'),
  });
  const child = spawn(shellHostPath(), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout!.setEncoding('utf8');
  child.stderr!.setEncoding('utf8');
  child.stderr!.on('data', (chunk: string) => (stderr += chunk));
  const cleanUp = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await waitForExit(child);
    rmSync(folder, { recursive: true, force: true });
  };

  try {
    const origin = await new Promise<string>((resolveUrl, reject) => {
      const timer = setTimeout(() => reject(new Error('the shell host printed no SHELL_URL')), START_TIMEOUT_MS);
      child.stdout!.on('data', (chunk: string) => {
        stdout += chunk;
        const match = /^SHELL_URL=(\S+)\n/m.exec(stdout);
        if (match) {
          clearTimeout(timer);
          resolveUrl(match[1]);
        }
      });
      child.once('error', reject);
      child.once('exit', (code) => reject(new Error(`the shell host ended with ${code}`)));
    });
    const control = await TestControl.connect(controlPath);
    return {
      origin,
      control,
      log: () => stderr,
      async stop() {
        control.close();
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
        await waitForExit(child);
        clearTimeout(timer);
        await cleanUp();
      },
    };
  } catch (error) {
    await cleanUp();
    throw new Error(`${(error as Error).message}\n${stderr}`);
  }
}
