// The page's one WebSocket to the program. The window secret arrives in the page address's
// fragment; it is kept in session storage (a reload keeps working) and removed from the address.
// Calls carry ids and get exactly one reply; events fan out to every handler of their name.

export const NO_CONNECTION = 'Keine Verbindung zum Programm';
export const CONNECTION_LOST = 'Verbindung zum Programm unterbrochen';
export const MESSAGE_TOO_LARGE = 'Anfrage an das Programm ist zu groß';

const SECRET_STORAGE_KEY = 'kv:secret';
const SECRET_PATTERN = /^[0-9a-f]{64}$/;
const BRIDGE_PATH = '/__kv/bridge';
const MAX_MESSAGE_BYTES = 1024 * 1024;
const RETRY_FIRST_MS = 250;
const RETRY_MAX_MS = 5000;

export type Args = Record<string, unknown>;

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}
export type EventHandler<T = unknown> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => void;

// "connecting" until the program first welcomes the page; "disconnected" without a secret and
// whenever the socket is gone (until the program welcomes the page again).
export type Connection = 'connecting' | 'connected' | 'disconnected';

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
}

interface Queued extends Pending {
  message: Record<string, unknown>;
}

// Reads the secret from `#kv-secret=` (and drops the fragment) or from session storage.
export function takeSecret(): string | null {
  const match = /^#kv-secret=(.*)$/.exec(window.location.hash);
  if (match) {
    const url = window.location.pathname + window.location.search;
    window.history.replaceState(window.history.state, '', url);
    if (SECRET_PATTERN.test(match[1])) {
      try {
        window.sessionStorage.setItem(SECRET_STORAGE_KEY, match[1]);
      } catch {
        // Without session storage the secret lives only as long as this page.
      }
      return match[1];
    }
  }
  try {
    const stored = window.sessionStorage.getItem(SECRET_STORAGE_KEY);
    return stored !== null && SECRET_PATTERN.test(stored) ? stored : null;
  } catch {
    return null;
  }
}

function utf8Length(text: string): number {
  // Cheap bound first: a UTF-16 code unit never takes more than three UTF-8 bytes.
  return text.length * 3 <= MAX_MESSAGE_BYTES ? text.length : new TextEncoder().encode(text).length;
}

function reportLater(error: unknown): void {
  // A failing handler must not stop the others; its error still reaches the page's error handler.
  setTimeout(() => {
    throw error;
  }, 0);
}

export class Bridge {
  private socket: WebSocket | null = null;
  private welcomed = false;
  private nextId = 1;
  private retryMs = RETRY_FIRST_MS;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly pending = new Map<number, Pending>();
  private queued: Queued[] = [];
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private readonly listening = new Map<string, Promise<void>>();
  private readonly watchers = new Set<(connection: Connection) => void>();
  private connection: Connection;
  label: string | null = null;

  constructor(private readonly secret: string | null) {
    this.connection = secret === null ? 'disconnected' : 'connecting';
  }

  // Calls `watcher` with the connection now and at every change.
  watchConnection(watcher: (connection: Connection) => void): UnlistenFn {
    this.watchers.add(watcher);
    watcher(this.connection);
    return () => this.watchers.delete(watcher);
  }

  private setConnection(connection: Connection): void {
    if (connection === this.connection) return;
    this.connection = connection;
    for (const watcher of [...this.watchers]) {
      try {
        watcher(connection);
      } catch (error) {
        reportLater(error);
      }
    }
  }

  invoke<T>(cmd: string, args: Args = {}): Promise<T> {
    return this.call({ t: 'invoke', cmd, args }) as Promise<T>;
  }

  shell<T>(group: string, cmd: string, args: Args = {}): Promise<T> {
    return this.call({ t: 'shell', group, cmd, args }) as Promise<T>;
  }

  async listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    const entry = handler as EventHandler;
    set.add(entry);
    try {
      await this.subscribe(event);
    } catch (error) {
      this.remove(event, entry);
      throw error;
    }
    return () => this.remove(event, entry);
  }

  private subscribe(event: string): Promise<void> {
    let request = this.listening.get(event);
    if (!request) {
      request = this.shell<null>('event', 'listen', { event }).then(() => undefined);
      this.listening.set(event, request);
      request.catch(() => {
        if (this.listening.get(event) === request) this.listening.delete(event);
      });
    }
    return request;
  }

  private remove(event: string, handler: EventHandler): void {
    const set = this.handlers.get(event);
    if (!set || !set.delete(handler) || set.size > 0) return;
    this.handlers.delete(event);
    if (this.listening.delete(event) && this.welcomed) {
      this.shell('event', 'unlisten', { event }).catch(() => undefined);
    }
  }

  private call(message: Record<string, unknown>): Promise<unknown> {
    if (this.secret === null) return Promise.reject(new Error(NO_CONNECTION));
    return new Promise((resolve, reject) => {
      const entry: Queued = { message, resolve, reject };
      if (this.welcomed) {
        this.send(entry);
      } else if (this.retryTimer !== null) {
        // Between two connection attempts: answer at once instead of leaving the page waiting.
        reject(new Error(NO_CONNECTION));
      } else {
        this.queued.push(entry);
        this.connect();
      }
    });
  }

  private send(entry: Queued): void {
    const id = this.nextId++;
    let text: string;
    try {
      text = JSON.stringify({ ...entry.message, id });
    } catch (error) {
      entry.reject(error instanceof Error ? error : new Error(String(error)));
      return;
    }
    if (utf8Length(text) > MAX_MESSAGE_BYTES) {
      entry.reject(new Error(MESSAGE_TOO_LARGE));
      return;
    }
    this.pending.set(id, entry);
    this.socket!.send(text);
  }

  private connect(): void {
    if (this.socket !== null || this.secret === null) return;
    const socket = new WebSocket(`ws://${window.location.host}${BRIDGE_PATH}`);
    this.socket = socket;
    socket.onopen = () => socket.send(JSON.stringify({ t: 'hello', secret: this.secret }));
    socket.onmessage = (message) => {
      if (this.socket === socket) this.receive(message.data);
    };
    socket.onclose = () => {
      if (this.socket === socket) this.dropped();
    };
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let message: Record<string, unknown>;
    try {
      const parsed: unknown = JSON.parse(data);
      if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return;
      message = parsed as Record<string, unknown>;
    } catch {
      return;
    }
    switch (message.t) {
      case 'welcome':
        this.welcome(typeof message.label === 'string' ? message.label : null);
        break;
      case 'reply':
        this.reply(message);
        break;
      case 'event':
        if (typeof message.event === 'string') this.dispatch(message.event, message.payload ?? null);
        break;
    }
  }

  private welcome(label: string | null): void {
    if (this.welcomed) return;
    this.welcomed = true;
    this.label = label;
    this.retryMs = RETRY_FIRST_MS;
    this.setConnection('connected');
    // The program forgets subscriptions with the socket: renew the ones made on an earlier socket.
    for (const event of this.handlers.keys()) {
      if (!this.listening.has(event)) {
        this.subscribe(event).catch((error) => console.error('listen fehlgeschlagen:', event, error));
      }
    }
    const queued = this.queued;
    this.queued = [];
    for (const entry of queued) this.send(entry);
  }

  private reply(message: Record<string, unknown>): void {
    const id = message.id;
    if (typeof id !== 'number') return;
    const entry = this.pending.get(id);
    if (!entry) return;
    this.pending.delete(id);
    if (message.ok === true) {
      entry.resolve(message.value ?? null);
    } else {
      entry.reject(new Error(typeof message.error === 'string' ? message.error : 'Unbekannter Fehler'));
    }
  }

  private dispatch(event: string, payload: unknown): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler({ event, payload });
      } catch (error) {
        reportLater(error);
      }
    }
  }

  private dropped(): void {
    this.socket = null;
    this.welcomed = false;
    this.listening.clear();
    // Calls the program had received may or may not have run; calls still waiting were never sent.
    const sent = [...this.pending.values()];
    const unsent = this.queued;
    this.pending.clear();
    this.queued = [];
    for (const entry of sent) entry.reject(new Error(CONNECTION_LOST));
    for (const entry of unsent) entry.reject(new Error(NO_CONNECTION));
    this.setConnection('disconnected');
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (this.handlers.size > 0) this.connect();
    }, this.retryMs);
    this.retryMs = Math.min(this.retryMs * 2, RETRY_MAX_MS);
  }
}
