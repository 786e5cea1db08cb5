// The dashboard's statistics: cut-offs at local midnight and Monday (in a time zone with summer
// time), the duration and number formats, and the stored choice of the statistics pill.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  formatDuration,
  formatFactor,
  formatNumber,
  nextPillIndex,
  readPillIndex,
  todayCutoffMs,
  weekCutoffMs,
  PILL_STORAGE_KEY,
} from '../../src/lib/dashboard/stats';

const zone = process.env.TZ;
beforeAll(() => {
  process.env.TZ = 'Europe/Berlin';
});
afterAll(() => {
  process.env.TZ = zone;
  if (zone === undefined) delete process.env.TZ;
});

describe('cut-offs', () => {
  // Each row: the local time now, the expected "today" and "week" cut-offs as UTC instants.
  it.each([
    ['a Wednesday afternoon', '2024-06-12T15:30:00', '2024-06-11T22:00:00Z', '2024-06-09T22:00:00Z'],
    ['a Monday just after midnight', '2024-06-10T00:00:01', '2024-06-09T22:00:00Z', '2024-06-09T22:00:00Z'],
    ['a Sunday: the week began six days earlier', '2024-06-16T23:59:59', '2024-06-15T22:00:00Z', '2024-06-09T22:00:00Z'],
    ['the Sunday summer time begins (a 23-hour day)', '2024-03-31T12:00:00', '2024-03-30T23:00:00Z', '2024-03-24T23:00:00Z'],
    ['the Tuesday after it: Monday was in summer time', '2024-04-02T08:00:00', '2024-04-01T22:00:00Z', '2024-03-31T22:00:00Z'],
    ['New Year on a Wednesday: the week began in December', '2025-01-01T09:00:00', '2024-12-31T23:00:00Z', '2024-12-29T23:00:00Z'],
  ])('%s', (_name, local, today, week) => {
    const now = new Date(local);
    expect(new Date(todayCutoffMs(now)).toISOString()).toBe(new Date(today).toISOString());
    expect(new Date(weekCutoffMs(now)).toISOString()).toBe(new Date(week).toISOString());
  });
});

describe('formats', () => {
  it.each([
    [0, '0 s'],
    [6.83, '7 s'],
    [59.4, '59 s'],
    [59.6, '60 s'],
    [60, '1 Min'],
    [89, '1 Min'],
    [90, '2 Min'],
    [3569, '59 Min'],
    [3570, '1:00 Std'],
    [3900, '1:05 Std'],
    [36_000 + 45 * 60, '10:45 Std'],
  ])('formatDuration(%d) is %j', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1.000'],
    [12345, '12.345'],
    [1234567, '1.234.567'],
  ])('formatNumber(%d) is %j', (value, text) => {
    expect(formatNumber(value)).toBe(text);
  });

  it.each([
    [2.43, '2.4×'],
    [2.46, '2.5×'],
    [0, '0.0×'],
    [12, '12.0×'],
  ])('formatFactor(%d) is %j', (factor, text) => {
    expect(formatFactor(factor)).toBe(text);
  });
});

describe('the pill index in storage', () => {
  const storageWith = (value: string | null) => {
    const storage = new Map<string, string>();
    if (value !== null) storage.set(PILL_STORAGE_KEY, value);
    return {
      storage,
      get: () =>
        ({
          getItem: (k: string) => storage.get(k) ?? null,
          setItem: (k: string, v: string) => storage.set(k, v),
        }) as unknown as Storage,
    };
  };
  const broken = () => {
    throw new Error('SecurityError');
  };

  it.each([
    ['0', 0],
    ['1', 1],
    ['2', 2],
    ['7', 0],
    ['x', 0],
    ['', 0],
    ['1.5', 0],
    [null, 0],
  ])('stored %j starts at %d', (stored, index) => {
    expect(readPillIndex(storageWith(stored).get)).toBe(index);
  });

  it('moves on in a circle and stores each step; a broken storage reads 0 and keeps the step', () => {
    const { storage, get } = storageWith(null);
    expect([nextPillIndex(0, get), nextPillIndex(1, get), nextPillIndex(2, get)]).toEqual([1, 2, 0]);
    expect(storage.get(PILL_STORAGE_KEY)).toBe('0');
    expect(readPillIndex(broken)).toBe(0);
    expect(nextPillIndex(1, broken)).toBe(2);
  });
});
