// The sync panel of one page visit (dictionary or snippets): the status read and its poll, the
// relative-time tick, the pull at mount, the silent log-in, the once-per-run automatic log-in
// offer and the page's reload on the store's update event. What differs between the two pages
// (the set-up, the prompt's modes, the account check) stays in the page.
import type { SyncStatus } from '../records';
import { invoke, listen } from '../shell';
import { everyWhileVisible } from '../visible-interval';
import { INITIAL_STATUS, markOffered, offeredThisRun, pullsOnMount, syncRelativeTime } from './sync-view';

const POLL_MS = 5000;

export interface SyncCommands {
  status: string;
  pull: string;
  silentLogin: string;
  // The event the back end sends after a sync changed the local file.
  updated: string;
  // Session-storage key of the automatic log-in offer.
  offerKey: string;
}

export interface SyncPanelHooks {
  // Loads the page's list (never rejects).
  reloadList: () => Promise<void>;
  // A (silent) log-in succeeded: the account has keys (and, on the snippets side, a vault).
  onLoggedIn: () => void;
}

const logFailure = (cmd: string, error: unknown) => console.error(`${cmd} fehlgeschlagen:`, error);

export class SyncPanel {
  status = $state<SyncStatus>(INITIAL_STATUS);
  lastSyncAt = $state<number | null>(null);
  now = $state(Date.now());
  // A set-up or log-in is running.
  busy = $state(false);
  promptOpen = $state(false);
  // The dictionary page also sets an account up through the prompt; the snippets page only logs in.
  promptMode = $state<'setup' | 'login'>('login');
  password = $state('');
  promptError = $state<string | null>(null);
  disableOpen = $state(false);
  readonly relativeTime = $derived(syncRelativeTime(this.lastSyncAt, this.now));
  // The first status read of the visit; the automatic log-in decision waits for it.
  private firstRead: Promise<void> = Promise.resolve();

  constructor(
    private readonly commands: SyncCommands,
    private readonly hooks: SyncPanelHooks,
  ) {}

  // Starts the pull at mount, the timers and the subscription; returns what ends them.
  start(): () => void {
    this.firstRead = this.pollStatus();
    this.smartPullOnMount();
    // Neither runs while the window is hidden; both catch up as it shows again.
    const stopPoll = everyWhileVisible(() => this.pollStatus(), POLL_MS);
    const stopTick = everyWhileVisible(() => (this.now = Date.now()), POLL_MS);
    let gone = false;
    let unlisten: (() => void) | undefined;
    listen(this.commands.updated, () => {
      this.hooks.reloadList();
      this.lastSyncAt = Date.now();
      this.now = Date.now();
    })
      .then((stop) => (gone ? stop() : (unlisten = stop)))
      .catch((error) => console.error(`listen ${this.commands.updated} fehlgeschlagen:`, error));
    return () => {
      gone = true;
      stopPoll();
      stopTick();
      unlisten?.();
    };
  }

  async pollStatus(): Promise<void> {
    let next: SyncStatus;
    try {
      next = await invoke<SyncStatus>(this.commands.status);
    } catch (error) {
      logFailure(this.commands.status, error);
      return;
    }
    // The placeholder "disabled" of the mount counts, so the first read of an active sync notes now.
    if (this.status.state !== 'idle' && next.state === 'idle') this.lastSyncAt = Date.now();
    this.status = next;
    this.now = Date.now();
  }

  // Shows another device's changes at once instead of at the next automatic pull; a change arrives
  // as the update event.
  private async smartPullOnMount(): Promise<void> {
    await this.firstRead;
    if (!pullsOnMount(this.status.state)) return;
    try {
      await invoke(this.commands.pull);
    } catch (error) {
      console.debug(`${this.commands.pull} fehlgeschlagen:`, error);
    }
  }

  // Logs in with the account key this run already unlocked; false when there is none or it fails.
  async trySilentLogin(): Promise<boolean> {
    try {
      if (!(await invoke<boolean>('account_is_unlocked'))) return false;
    } catch (error) {
      logFailure('account_is_unlocked', error);
      return false;
    }
    this.busy = true;
    try {
      await invoke(this.commands.silentLogin);
      await this.hooks.reloadList();
      this.hooks.onLoggedIn();
      this.pollStatus();
      return true;
    } catch (error) {
      logFailure(this.commands.silentLogin, error);
      return false;
    } finally {
      this.busy = false;
    }
  }

  // Offers the log-in once per program run, after the first status read of the visit, when the
  // account has what this device could log in to and sync is off here.
  async maybeAutoOpenLogin(accountHasVault: boolean): Promise<void> {
    await this.firstRead;
    if (offeredThisRun(this.commands.offerKey)) return;
    if (!accountHasVault || this.status.state !== 'disabled' || this.promptOpen) return;
    markOffered(this.commands.offerKey);
    if (await this.trySilentLogin()) return;
    this.openPrompt();
  }

  // The switch: asked on while off starts `activate`; asked off while on asks first; every other
  // click does nothing (the switch keeps showing the state's position).
  toggle(wanted: boolean, activate: () => void): void {
    const off = this.status.state === 'disabled';
    if (wanted && off) activate();
    else if (!wanted && !off) this.disableOpen = true;
  }

  // Switching off confirmed: ends sync on this device; resolves with the failure, if any.
  async disconnect(cmd: string): Promise<unknown> {
    this.disableOpen = false;
    try {
      await invoke(cmd);
    } catch (error) {
      return error;
    }
    this.pollStatus();
    return null;
  }

  openPrompt(mode: 'setup' | 'login' = 'login'): void {
    this.promptMode = mode;
    this.promptError = null;
    this.promptOpen = true;
  }

  closePrompt(): void {
    this.promptOpen = false;
    this.password = '';
    this.promptError = null;
  }
}
