// Process bindings, loaded on demand after an update.
import { shellCommand } from '../index';

// Restarts the program.
export function relaunch(): Promise<void> {
  return shellCommand<null>('process', 'restart').then(() => undefined);
}

// Ends the program with the given exit code.
export function exit(code = 0): Promise<void> {
  return shellCommand<null>('process', 'exit', { code }).then(() => undefined);
}
