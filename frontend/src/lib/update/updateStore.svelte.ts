// The update state of the main page and its four operations. One instance, in memory only: a
// restart forgets a dismissed version. The frame's schedule and the About page ask through it;
// the banner shows it.
import { loadProcess, loadUpdater } from '../shell';
import type { DownloadEvent, UpdateInfo } from '../shell/updater';

export type UpdateStatus =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'current' }
  | { kind: 'available'; version: string; update: UpdateInfo }
  | { kind: 'downloading'; version: string; progress: number | null }
  | { kind: 'error'; message: string };

export const updateState = $state<{ status: UpdateStatus; dismissedVersion: string | null }>({
  status: { kind: 'idle' },
  dismissedVersion: null,
});

// Told when the download resolved without its "Finished" event.
export const UNFINISHED_DOWNLOAD = 'Das Update wurde nicht vollständig heruntergeladen.';

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

// Asks the updater for a newer version. Never rejects.
export async function checkForUpdatesGlobal({ quiet }: { quiet: boolean }): Promise<void> {
  const kind = updateState.status.kind;
  if (kind === 'checking' || kind === 'downloading') return;
  updateState.status = { kind: 'checking' };
  try {
    const update = await (await loadUpdater()).check();
    updateState.status = update
      ? { kind: 'available', version: update.version, update }
      : { kind: quiet ? 'idle' : 'current' };
  } catch (error) {
    updateState.status = { kind: 'error', message: messageOf(error) };
  }
}

// Downloads and installs the offered version, then restarts the program. Never rejects.
export async function downloadAndInstallUpdate(): Promise<void> {
  const status = updateState.status;
  if (status.kind !== 'available') return;
  const { version, update } = status;
  updateState.status = { kind: 'downloading', version, progress: null };
  let contentLength = 0;
  let downloaded = 0;
  let finished = false;
  const onEvent = (event: DownloadEvent) => {
    if (event.event === 'Started') {
      contentLength = event.data.content_length ?? 0;
    } else if (event.event === 'Progress') {
      downloaded += event.data.chunk_length;
      if (contentLength > 0) {
        const progress = Math.min(100, Math.round((downloaded / contentLength) * 100));
        updateState.status = { kind: 'downloading', version, progress };
      }
    } else if (event.event === 'Finished') {
      finished = true;
    }
  };
  try {
    // The version the user confirmed travels with the request; the program refuses any other.
    await (await loadUpdater()).downloadAndInstall({ handle: update.handle, version }, onEvent);
    if (!finished) throw new Error(UNFINISHED_DOWNLOAD);
    await (await loadProcess()).relaunch();
  } catch (error) {
    updateState.status = { kind: 'error', message: messageOf(error) };
  }
}

// Hides the offer until the program ends.
export function dismissUpdateBanner(): void {
  const status = updateState.status;
  if (status.kind === 'available') updateState.dismissedVersion = status.version;
  updateState.status = { kind: 'idle' };
}

export function shouldShowBanner(): boolean {
  const status = updateState.status;
  if (status.kind === 'downloading') return true;
  return status.kind === 'available' && status.version !== updateState.dismissedVersion;
}
