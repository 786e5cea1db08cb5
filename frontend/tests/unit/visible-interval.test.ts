// The timer of work that only matters while the page can be seen (the sync panel's status poll):
// nothing while the window is hidden, a catch-up as it shows again.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { everyWhileVisible } from '../../src/lib/visible-interval';

describe('a timer that rests while the page is hidden', () => {
  let visibility: DocumentVisibilityState = 'visible';
  const show = (state: DocumentVisibilityState) => {
    visibility = state;
    document.dispatchEvent(new Event('visibilitychange'));
  };

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
    visibility = 'visible';
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('ticks while visible, not while hidden, and at once when shown again', () => {
    const tick = vi.fn();
    const stop = everyWhileVisible(tick, 5000);
    vi.advanceTimersByTime(10_000);
    expect(tick).toHaveBeenCalledTimes(2);
    show('hidden');
    vi.advanceTimersByTime(60_000);
    expect(tick).toHaveBeenCalledTimes(2);
    show('visible');
    expect(tick).toHaveBeenCalledTimes(3);
    vi.advanceTimersByTime(5000);
    expect(tick).toHaveBeenCalledTimes(4);
    stop();
    vi.advanceTimersByTime(60_000);
    show('hidden');
    show('visible');
    expect(tick).toHaveBeenCalledTimes(4);
  });

  it('waits for the page to show when it starts hidden', () => {
    visibility = 'hidden';
    const tick = vi.fn();
    const stop = everyWhileVisible(tick, 5000);
    vi.advanceTimersByTime(20_000);
    expect(tick).not.toHaveBeenCalled();
    show('visible');
    expect(tick).toHaveBeenCalledTimes(1);
    stop();
  });
});
