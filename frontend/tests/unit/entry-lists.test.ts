// The dictionary and snippets lists: search, order, the visible count and the snippet preview.
import { describe, expect, it } from 'vitest';
import { entryTexts, type DictionaryEntryDto } from '../../src/lib/dictionary/dictionary';
import { visibleCount, visibleEntries } from '../../src/lib/entries/list-view';
import { preview } from '../../src/lib/snippets/snippets';

const entry = (id: string, from: string, to: string, hit_count = 0, updated_at = 1000): DictionaryEntryDto => ({
  id,
  from,
  to,
  case_sensitive: false,
  word_boundary: true,
  enabled: true,
  hit_count,
  created_at: 1000,
  updated_at,
});

const ids = (entries: DictionaryEntryDto[]) => entries.map((e) => e.id);

describe('the order of the list', () => {
  it('puts the most used first, then the newest; ties keep the list order', () => {
    const list = [
      entry('a', 'x', 'y', 0, 100),
      entry('b', 'x', 'y', 3, 50),
      entry('c', 'x', 'y', 0, 300),
      entry('d', 'x', 'y', 0, 100),
      entry('e', 'x', 'y', 3, 60),
      entry('f', 'x', 'y', 1, 999),
    ];
    expect(ids(visibleEntries(list, '', entryTexts))).toEqual(['e', 'b', 'f', 'c', 'a', 'd']);
    // On a copy: the page's list keeps its order.
    expect(ids(list)).toEqual(['a', 'b', 'c', 'd', 'e', 'f']);
  });

  it('shows a newly added entry (in front, no hits, newest) above the others without hits, below every used one', () => {
    const list = [entry('neu', 'x', 'y', 0, 5000), entry('alt', 'x', 'y', 0, 1000), entry('oft', 'x', 'y', 1, 1)];
    expect(ids(visibleEntries(list, '', entryTexts))).toEqual(['oft', 'neu', 'alt']);
  });
});

describe('the search', () => {
  const list = [entry('a', 'Kestafion', 'Kestavion'), entry('b', 'gitt hab', 'GitHub'), entry('c', 'ei fon', 'iPhone')];
  it.each([
    ['', ['a', 'b', 'c']],
    ['   ', ['a', 'b', 'c']],
    ['  GITHUB ', ['b']],
    ['kesta', ['a']],
    ['ON', ['a', 'c']],
    ['i p', []],
    ['hab', ['b']],
    ['xyz', []],
  ])('%j finds %j', (search, found) => {
    expect(ids(visibleEntries(list, search, entryTexts))).toEqual(found);
  });

  it.each([
    [1, 3, 'k', '1 / 3 sichtbar'],
    [3, 3, 'k', null],
    [0, 3, 'xyz', '0 / 3 sichtbar'],
    [3, 3, '   ', null],
  ])('%i of %i for %j counts %j', (visible, total, search, text) => {
    expect(visibleCount(visible, total, search)).toBe(text);
  });
});

describe('the snippet preview', () => {
  it.each([
    ['Mit freundlichen\n   Grüßen', 'Mit freundlichen Grüßen'],
    ['  \t eins  zwei \n', 'eins zwei'],
    ['x'.repeat(80), 'x'.repeat(80)],
    ['x'.repeat(81), 'x'.repeat(80) + '…'],
    [' a'.repeat(50), ('a '.repeat(40)).slice(0, 80) + '…'],
  ])('%j reads %j', (replacement, shown) => {
    expect(preview(replacement)).toBe(shown);
  });
});
