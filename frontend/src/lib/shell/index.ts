// The only way the pages reach the program: program commands, events, the page's own window,
// the opener, and the updater and process bindings loaded on demand.
import { Bridge, takeSecret, type Args, type Connection, type EventHandler, type UnlistenFn } from './bridge';

export { NO_CONNECTION, CONNECTION_LOST } from './bridge';
export type { Args, Connection, EventHandler, ShellEvent, UnlistenFn } from './bridge';

const bridge = new Bridge(takeSecret());

// Calls a program command; resolves with its result or rejects with its error text.
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  return bridge.invoke<T>(cmd, args);
}

// Subscribes to an event of the program; resolves once the program will deliver it.
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return bridge.listen<T>(event, handler);
}

// Follows the page's connection to the program: the watcher gets the state now and at every change.
export function watchConnection(watcher: (connection: Connection) => void): UnlistenFn {
  return bridge.watchConnection(watcher);
}

// Calls a shell command of a group (used by the on-demand modules).
export function shellCommand<T = unknown>(group: string, cmd: string, args: Args = {}): Promise<T> {
  return bridge.shell<T>(group, cmd, args);
}

export interface WindowSize {
  width: number;
  height: number;
  maximized: boolean;
}

export interface PageWindow {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  // Asks the program to close the window; the program decides (it hides it).
  close(): Promise<void>;
  startDragging(): Promise<void>;
  isMaximized(): Promise<boolean>;
  onResized(handler: (size: WindowSize) => void): Promise<UnlistenFn>;
}

const windowCommand = (cmd: string) => () => bridge.shell<null>('window', cmd).then(() => undefined);

const pageWindow: PageWindow = {
  minimize: windowCommand('minimize'),
  toggleMaximize: windowCommand('toggle_maximize'),
  close: windowCommand('close'),
  startDragging: windowCommand('start_dragging'),
  isMaximized: () => bridge.shell<boolean>('window', 'is_maximized'),
  onResized: (handler) => bridge.listen<WindowSize>('kv:window-resized', (event) => handler(event.payload)),
};

// The window this page lives in.
export function currentWindow(): PageWindow {
  return pageWindow;
}

// Opens a mailto:, tel:, http: or https: address in the default browser.
export function openUrl(url: string): Promise<void> {
  return bridge.shell<null>('opener', 'open_url', { url }).then(() => undefined);
}

// Pauses the program's global hotkeys, or resumes them: the hotkey editor records a chord with them
// paused, so that the program's own key grabs do not take the keys being pressed.
export async function pauseGlobalHotkeys(paused: boolean): Promise<void> {
  await bridge.shell<null>('hotkeys', 'pause', { paused });
}

export const loadUpdater = () => import('./updater/index');
export const loadProcess = () => import('./process/index');
