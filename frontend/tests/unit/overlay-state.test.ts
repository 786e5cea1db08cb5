// The overlay's display state for every pipeline state, and the level meter's scaling.
import { describe, expect, it } from 'vitest';
import { BAR_COUNT, flatMeter, levelToHeight, mapEvent, pushLevel } from '../../src/lib/overlay/overlay-state';

describe('mapEvent', () => {
  it.each([
    ['idle', 'noop', 'hidden'],
    ['recording', 'noop', 'recording'],
    ['transcribing', 'mistral', 'transcribing'],
    // A rewrite is a cloud rewrite for any provider but "noop" and "".
    ['rewriting', 'noop', 'rewriting'],
    ['rewriting', '', 'rewriting'],
    ['rewriting', 'mistral', 'rewriting-cloud'],
    ['injecting', 'mistral', 'done'],
    ['error', 'noop', 'error'],
    // Unknown texts hide the pill.
    ['paused', 'noop', 'hidden'],
    ['Recording', 'noop', 'hidden'],
    ['', 'noop', 'hidden'],
  ])('%s (provider %j) shows %s', (state, rewrite_provider, shown) => {
    expect(mapEvent({ state, rewrite_provider })).toBe(shown);
  });
});

describe('levelToHeight', () => {
  it.each([
    [null, 2],
    [-0.5, 2],
    [0, 2],
    [Number.NaN, 2],
    [0.001, 2],
    [0.01, 5.4],
    [0.04, 10.8],
    [0.0672, 14],
    [0.5, 14],
    [1, 14],
    [Number.POSITIVE_INFINITY, 14],
  ])('%s gives %f px', (level, px) => {
    expect(levelToHeight(level)).toBeCloseTo(px, 1);
  });

  it('grows with the level between the two ends', () => {
    const heights = [0.0014, 0.005, 0.02, 0.05].map(levelToHeight);
    expect(heights).toEqual([...heights].sort((a, b) => a - b));
    expect(new Set(heights).size).toBe(4);
  });
});

describe('the level history', () => {
  it('keeps 16 values, oldest first, so the 16th level pushes out the last reset zero', () => {
    let history = flatMeter();
    for (let i = 1; i <= BAR_COUNT; i++) {
      history = pushLevel(history, i / 100);
      expect(history).toHaveLength(BAR_COUNT);
    }
    expect(history[0]).toBe(0.01);
    expect(history[BAR_COUNT - 1]).toBe(0.16);
    expect(pushLevel(history, null)[BAR_COUNT - 1]).toBe(0);
  });
});
