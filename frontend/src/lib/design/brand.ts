// The embedded brand pictures and the choice of the one to draw at a size.

// Widths of the square logo pictures "/kestavion-icon-<width>.png", ascending.
export const LOGO_SIZES = [16, 24, 32, 48, 64, 96, 128, 256, 512] as const;
// Heights of the wordmark pictures "/kestavion-wordmark-<height>.png", ascending.
export const WORDMARK_HEIGHTS = [48, 64, 96, 128, 192, 256, 384, 512, 1024] as const;
// Every wordmark picture has this width : height.
export const WORDMARK_ASPECT = 510 / 95;

// The first picture at least twice the drawn size (sharp on high-density screens), else the largest.
export function pickSize(sizes: readonly number[], wanted: number): number {
  return sizes.find((size) => size >= 2 * wanted) ?? sizes[sizes.length - 1];
}

export const logoPath = (size: number) => `/kestavion-icon-${pickSize(LOGO_SIZES, size)}.png`;
export const wordmarkPath = (height: number) => `/kestavion-wordmark-${pickSize(WORDMARK_HEIGHTS, height)}.png`;
export const wordmarkWidth = (height: number) => Math.round(height * WORDMARK_ASPECT);
