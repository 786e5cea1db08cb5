// The history page's search, count and time texts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  countText,
  durationText,
  filteredEntries,
  formatAbsoluteTime,
  formatRelativeTime,
  limitOptions,
  parseLimit,
  type HistoryEntry,
} from '../../src/lib/history/history';

const entry = (raw_text: string, rewritten_text = '', profile_name = 'Standard'): HistoryEntry => ({
  timestamp_ms: 0,
  profile_id: 'standard',
  profile_name,
  raw_text,
  rewritten_text,
  audio_duration_s: 0,
});

describe('the history search', () => {
  const entries = [
    entry('hallo welt'),
    entry('guten Tag', 'HALLO zusammen'),
    entry('nichts', '', 'Hallo-Profil'),
    entry('Hallo  doppelt'),
  ];
  it.each([
    ['  Hallo ', [0, 1, 3]],
    ['', [0, 1, 2, 3]],
    ['   ', [0, 1, 2, 3]],
    // The persona's name is not searched; inner spaces count as typed.
    ['profil', []],
    ['hallo  doppelt', [3]],
    ['hallo doppelt', []],
  ])('%j finds %j', (query, found) => {
    expect(filteredEntries(entries, query).map((e) => entries.indexOf(e))).toEqual(found);
  });

  it.each([
    [1, 1, '', '· 1 Eintrag'],
    [12, 12, '', '· 12 Einträge'],
    [12, 3, 'hallo', '· 3 von 12'],
    [12, 12, '  ', '· 12 Einträge'],
    [0, 0, 'x', null],
  ])('%i entries, %i matching %j: %j', (total, matches, query, text) => {
    expect(countText(total, matches, query)).toBe(text);
  });
});

describe('the history times', () => {
  const savedTz = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = 'Europe/Berlin';
  });
  afterAll(() => {
    process.env.TZ = savedTz;
  });

  const now = Date.UTC(2026, 11, 16, 13, 5, 9);
  it.each([
    [9_000, 'gerade eben'],
    [9_499, 'gerade eben'],
    [-60_000, 'gerade eben'],
    [10_000, 'vor 10 s'],
    [59_400, 'vor 59 s'],
    [59_600, 'vor 1 Min'],
    [89_000, 'vor 1 Min'],
    [90_000, 'vor 2 Min'],
    [3_570_000, 'vor 1 h'],
    [(23 * 60 + 20) * 60_000, 'vor 23 h'],
    [(23 * 60 + 40) * 60_000, '15.12.26, 14:25'],
  ])('%i ms ago reads %j', (ago, text) => {
    expect(formatRelativeTime(now - ago, now)).toBe(text);
  });

  it('writes the absolute time with the four-digit year and seconds', () => {
    expect(formatAbsoluteTime(now)).toBe('16.12.2026, 14:05:09');
  });

  it.each([
    [3.44, '3.4 s'],
    [0, null],
  ])('a duration of %f reads %j', (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});

describe('the upper limit', () => {
  it.each([
    ['50', 50],
    ['9', null],
    ['abc', null],
    ['', null],
    ['Infinity', null],
  ])('%j is %j', (chosen, limit) => {
    expect(parseLimit(chosen)).toBe(limit);
  });

  it('offers the fixed values, and a stored one in between by size', () => {
    expect(limitOptions(100).map((o) => o.label)).toEqual(['50', '100', '200', '500', '1000']);
    expect(limitOptions(300).map((o) => o.value)).toEqual(['50', '100', '200', '300', '500', '1000']);
  });
});
