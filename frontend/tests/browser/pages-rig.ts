// What the browser tests of the dictionary, snippets, history and account pages add to the main
// window of main-window.ts.
import type { Opened } from './helpers';

// The page's browser problems, without the answers over 399 a test provoked on purpose.
export const unexpectedProblems = (main: Opened, ...expected: string[]) =>
  main.problems.filter(
    (p) => !p.startsWith('console: Failed to load resource') && !expected.some((e) => p.includes(e)),
  );
