// Updater bindings, loaded on demand by the update notice.
import { shellCommand } from '../index';

export interface UpdateInfo {
  version: string;
  [key: string]: unknown;
}

// Asks the program for a newer version; null when there is none.
export function check(): Promise<UpdateInfo | null> {
  return shellCommand<UpdateInfo | null>('updater', 'check');
}

// Downloads and installs the update found by the last check.
export function downloadAndInstall(): Promise<void> {
  return shellCommand<null>('updater', 'download_and_install').then(() => undefined);
}
