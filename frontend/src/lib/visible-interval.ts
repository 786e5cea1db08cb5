// A timer for work that only matters while someone can see the page: it runs `tick` every `ms` while
// the page is visible and not at all while its window is hidden (a program resting in the tray wakes
// for nothing); when the page shows again, `tick` runs at once and the rhythm starts over.
// Returns the function that ends it.
export function everyWhileVisible(tick: () => void, ms: number): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  const run = () => {
    timer ??= setInterval(tick, ms);
  };
  const pause = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const changed = () => {
    if (document.visibilityState === 'hidden') {
      pause();
    } else if (timer === null) {
      tick();
      run();
    }
  };
  document.addEventListener('visibilitychange', changed);
  if (document.visibilityState !== 'hidden') run();
  return () => {
    document.removeEventListener('visibilitychange', changed);
    pause();
  };
}
