// The microphone list as the program answers `list_microphones`, kept between the frame's polls: the
// program says "microphones-changed" whenever its device list may have changed, so until then (and
// while the page stays connected) a poll takes the kept answer instead of a round trip to the
// program. A failed answer is never kept, and drops the kept one.
import { invoke, listen, watchConnection, type UnlistenFn } from '../shell';
import type { MicInfo } from '../records';

export const MICROPHONES_CHANGED = 'microphones-changed';

export interface MicrophoneList {
  // The list; `fresh` asks the program even while the kept answer holds.
  load(fresh?: boolean): Promise<MicInfo[]>;
  // Ends the subscription; from then on every load asks the program.
  close(): void;
}

export function microphoneList(): MicrophoneList {
  // Counts what may make an answer stale: a change the program announced, a connection that came
  // or went (the subscription is renewed on the new socket before any later call goes out).
  let epoch = 0;
  let subscribed = false;
  let closed = false;
  let kept: { epoch: number; list: MicInfo[] } | null = null;
  let unlisten: UnlistenFn | undefined;

  const stale = () => {
    epoch += 1;
    kept = null;
  };
  const stopWatching = watchConnection(stale);
  listen(MICROPHONES_CHANGED, stale)
    .then((stop) => {
      if (closed) return stop();
      unlisten = stop;
      subscribed = true;
    })
    .catch((error) => console.error(`listen ${MICROPHONES_CHANGED} fehlgeschlagen:`, error));

  return {
    async load(fresh = false) {
      if (!fresh && kept && kept.epoch === epoch) return kept.list.map((m) => ({ ...m }));
      // Kept only when no change can have slipped in between this call and its answer.
      const covered = subscribed && !closed;
      const asked = epoch;
      let list: MicInfo[];
      try {
        list = await invoke<MicInfo[]>('list_microphones');
      } catch (error) {
        kept = null;  // the program's list is not what was kept, whatever it announced
        throw error;
      }
      if (covered && !closed && asked === epoch) kept = { epoch, list: list.map((m) => ({ ...m })) };
      return list;
    },
    close() {
      closed = true;
      kept = null;
      stopWatching();
      unlisten?.();
    },
  };
}

// Two lists with the same devices in the same order and the same default.
export function sameMicrophones(a: readonly MicInfo[], b: readonly MicInfo[]): boolean {
  return a.length === b.length && a.every((m, i) => m.name === b[i].name && m.is_default === b[i].is_default);
}
