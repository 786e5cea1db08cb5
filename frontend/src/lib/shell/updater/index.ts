// Updater bindings, loaded on demand by the update notice.
import { listen, shellCommand } from '../index';

// The event that carries a download's progress to the calling page.
export const DOWNLOAD_EVENT = 'kv:updater-download';

export interface UpdateInfo {
  version: string;
  current_version: string;
  // The release notes as light Markdown text (shown as text, never as HTML); may be empty.
  body: string;
  // Names the offer in the program; a later check that changes the offer makes it stale.
  handle: string;
}

export type DownloadEvent =
  | { event: 'Started'; data: { content_length: number | null } }
  | { event: 'Progress'; data: { chunk_length: number } }
  | { event: 'Finished' };

// Asks the program for a newer version; null when there is none.
export function check(): Promise<UpdateInfo | null> {
  return shellCommand<UpdateInfo | null>('updater', 'check');
}

// Downloads the offered update, checks its signature and starts its installer. The events arrive
// in order (Started, Progress..., Finished) before the promise settles; the program is restarted
// afterwards through the process bindings.
export async function downloadAndInstall(
  update: Pick<UpdateInfo, 'handle' | 'version'>,
  onEvent: (event: DownloadEvent) => void = () => undefined,
): Promise<void> {
  const unlisten = await listen<DownloadEvent>(DOWNLOAD_EVENT, (event) => onEvent(event.payload));
  try {
    await shellCommand<null>('updater', 'download_and_install', { handle: update.handle, version: update.version });
  } finally {
    unlisten();
  }
}
