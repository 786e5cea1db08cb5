// @vitest-environment node
// The brand pictures the components pick: the size choice, and that the size lists match the
// committed pictures (their real pixel sizes and the wordmark's aspect ratio).
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { LOGO_SIZES, WORDMARK_ASPECT, WORDMARK_HEIGHTS, logoPath, wordmarkPath, wordmarkWidth } from '../../src/lib/design/brand';

// A PNG picture's size, from its header.
function picture(path: string) {
  const bytes = readFileSync(new URL(`../../public${path}`, import.meta.url));
  expect(bytes.toString('latin1', 12, 16)).toBe('IHDR');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

describe('brand pictures', () => {
  it.each([
    [logoPath, 18, '/kestavion-icon-48.png'],
    [logoPath, 24, '/kestavion-icon-48.png'],
    [logoPath, 8, '/kestavion-icon-16.png'],
    [logoPath, 256, '/kestavion-icon-512.png'],
    [logoPath, 300, '/kestavion-icon-512.png'],
    [wordmarkPath, 22, '/kestavion-wordmark-48.png'],
    [wordmarkPath, 32, '/kestavion-wordmark-64.png'],
    [wordmarkPath, 40, '/kestavion-wordmark-96.png'],
    [wordmarkPath, 600, '/kestavion-wordmark-1024.png'],
  ])('%o at %i px draws %s', (path, size, file) => {
    expect(path(size)).toBe(file);
  });

  it('sizes a wordmark before its picture loads', () => {
    expect(wordmarkWidth(32)).toBe(172);
    expect(wordmarkWidth(22)).toBe(118);
  });

  it('lists exactly the committed pictures and their sizes', () => {
    for (const size of LOGO_SIZES) {
      expect(picture(`/kestavion-icon-${size}.png`)).toMatchObject({ width: size, height: size });
    }
    for (const height of WORDMARK_HEIGHTS) {
      const { width, height: h } = picture(`/kestavion-wordmark-${height}.png`);
      expect(h).toBe(height);
      expect(width).toBe(Math.round(height * WORDMARK_ASPECT));
    }
  });
});
