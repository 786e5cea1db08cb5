// An event subscription for the life of a component: the returned function ends it, also when the
// subscription is still being made.
import { listen } from './shell';

export function subscribe<T>(event: string, handler: (payload: T) => void, failed: (error: unknown) => void): () => void {
  let gone = false;
  let stop: (() => void) | undefined;
  listen<T>(event, (e) => handler(e.payload))
    .then((unlisten) => (gone ? unlisten() : (stop = unlisten)))
    .catch(failed);
  return () => {
    gone = true;
    stop?.();
  };
}

