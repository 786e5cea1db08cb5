// The audio page's level mapping and meter: the decibel scale, the rolling bars, the falling peaks
// and the readout's colour.
import { describe, expect, it } from 'vitest';
import { BAR_COUNT, levelToPx, pushLevel, quietMeter, readoutTone, rmsToPct } from '../../src/lib/audio/level';

describe('rmsToPct', () => {
  // Each row: the RMS value and the share of the scale (-50 dB..0 dB).
  it.each([
    [1, 1],
    [2, 1],
    [0.1, 0.6],
    [0.01, 0.2],
    [0.00316, 0],
    [0.0001, 0],
    [0.00010001, 0],
    [0, 0],
    [-0.5, 0],
    [NaN, 0],
    [Infinity, 0],
    [null, 0],
    ['0.5', 0],
  ])('%j gives %d', (rms, pct) => {
    expect(rmsToPct(rms)).toBeCloseTo(pct, 3);
  });

  it('gives bars of at least 2 px and at most 34 px', () => {
    expect([levelToPx(0), levelToPx(0.0001), levelToPx(0.1), levelToPx(1)].map((px) => +px.toFixed(1))).toEqual([
      2, 2, 20.4, 34,
    ]);
  });
});

describe('the meter', () => {
  it('rolls the latest levels in from the right, clamped, null as 0', () => {
    let meter = quietMeter();
    for (const level of [0.1, null, 3, -1]) meter = pushLevel(meter, level);
    expect(meter.bars).toHaveLength(BAR_COUNT);
    expect(meter.bars.slice(-4)).toEqual([0.1, 0, 1, 0]);
    expect(meter.lastLevel).toBe(0);
  });

  it('lets a peak fall by half a pixel per event unless its bar pushes it up', () => {
    let meter = pushLevel(quietMeter(), 1);
    expect(meter.peaks.at(-1)).toBe(34);
    meter = pushLevel(meter, 0);
    // The peaks stay where they are; the loud bar rolled one place to the left.
    expect(meter.peaks.at(-1)).toBe(33.5);
    expect(meter.peaks.at(-2)).toBe(34);
    for (let i = 0; i < 100; i++) meter = pushLevel(meter, 0);
    expect(Math.min(...meter.peaks)).toBe(2);
  });

  it('holds the loudest level, decaying by 0.94 per event', () => {
    let meter = pushLevel(quietMeter(), 0.9);
    meter = pushLevel(meter, 0.1);
    expect(meter.peakHold).toBeCloseTo(0.846, 6);
    expect([readoutTone(0.6), readoutTone(0.61), readoutTone(0.85), readoutTone(0.86)]).toEqual([
      'normal',
      'warn',
      'warn',
      'err',
    ]);
  });
});
