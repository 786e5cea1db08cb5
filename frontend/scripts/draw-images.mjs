// Draws the brand pictures: the wave mark as icons and favicon, and the wordmark (the mark followed
// by the stroked letters "estavion", for dark backgrounds). Deterministic: the same PNG bytes every run.
//   node scripts/draw-images.mjs <folder>
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

const ICON_SIZES = [16, 24, 32, 48, 64, 96, 128, 256, 512];
const FAVICON_SIZES = [16, 24, 32, 48, 64, 256];
const WORDMARK_HEIGHTS = [48, 64, 96, 128, 192, 256, 384, 512, 1024];
const WORDMARK_ASPECT = 510 / 95;

// --- PNG -------------------------------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// RGBA, 8 bits per channel, every row with the "up" filter (compresses flat areas well).
function encodePng(width, height, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 6;
  const stride = width * 4;
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = (stride + 1) * y;
    raw[row] = 2;
    for (let i = 0; i < stride; i++) {
      const above = y > 0 ? rgba[(y - 1) * stride + i] : 0;
      raw[row + 1 + i] = (rgba[y * stride + i] - above) & 0xff;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// An icon file whose entries are PNG pictures.
function encodeIco(pictures) {
  const head = Buffer.alloc(6 + 16 * pictures.length);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(pictures.length, 4);
  let offset = head.length;
  pictures.forEach(({ size, png }, i) => {
    const entry = 6 + 16 * i;
    head[entry] = size >= 256 ? 0 : size;
    head[entry + 1] = size >= 256 ? 0 : size;
    head.writeUInt16LE(1, entry + 4);
    head.writeUInt16LE(32, entry + 6);
    head.writeUInt32LE(png.length, entry + 8);
    head.writeUInt32LE(offset, entry + 12);
    offset += png.length;
  });
  return Buffer.concat([head, ...pictures.map((p) => p.png)]);
}

// --- Drawing ---------------------------------------------------------------------------------

// A canvas of straight-alpha RGBA pixels; strokes are polylines with round ends, anti-aliased by
// their distance from the pixel centre.
class Canvas {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.rgba = new Float64Array(width * height * 4);
  }

  // Coverage (0..1) of the union of all segments, each drawn `radius` pixels to both sides.
  coverage(segments, radius) {
    const { width, height } = this;
    const distance = new Float64Array(width * height).fill(Infinity);
    for (const [ax, ay, bx, by] of segments) {
      const x0 = Math.max(0, Math.floor(Math.min(ax, bx) - radius - 1));
      const x1 = Math.min(width - 1, Math.ceil(Math.max(ax, bx) + radius + 1));
      const y0 = Math.max(0, Math.floor(Math.min(ay, by) - radius - 1));
      const y1 = Math.min(height - 1, Math.ceil(Math.max(ay, by) + radius + 1));
      const dx = bx - ax;
      const dy = by - ay;
      const length2 = dx * dx + dy * dy;
      for (let y = y0; y <= y1; y++) {
        for (let x = x0; x <= x1; x++) {
          const px = x + 0.5 - ax;
          const py = y + 0.5 - ay;
          const t = length2 > 0 ? Math.min(1, Math.max(0, (px * dx + py * dy) / length2)) : 0;
          const d = Math.hypot(px - t * dx, py - t * dy);
          const i = y * width + x;
          if (d < distance[i]) distance[i] = d;
        }
      }
    }
    return distance.map((d) => Math.min(1, Math.max(0, radius + 0.5 - d)));
  }

  // Paints `colour(x, y)` over the canvas with the given coverage ("source over").
  paint(cover, colour) {
    for (let i = 0; i < cover.length; i++) {
      const a = cover[i];
      if (a <= 0) continue;
      const [r, g, b] = colour(i % this.width, Math.floor(i / this.width));
      const p = i * 4;
      const under = this.rgba[p + 3];
      const out = a + under * (1 - a);
      for (const [k, c] of [r, g, b].entries()) {
        this.rgba[p + k] = (c * a + this.rgba[p + k] * under * (1 - a)) / out;
      }
      this.rgba[p + 3] = out;
    }
  }

  png() {
    const bytes = Buffer.alloc(this.rgba.length);
    for (let i = 0; i < bytes.length; i++) {
      bytes[i] = Math.round(Math.min(1, Math.max(0, this.rgba[i])) * 255);
    }
    return encodePng(this.width, this.height, bytes);
  }
}

const hex = (text) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16) / 255);
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);

const EDGE = hex('#0b1f4d');
const WAVE_TOP = hex('#7cc4ff');
const WAVE_BOTTOM = hex('#1d4ed8');
const LETTERS = hex('#e8ecf4');

// The wave mark in a square of `size` pixels at (left, top): one period of a sine, drawn with a
// vertical blue gradient and a dark edge.
function drawMark(canvas, left, top, size) {
  const points = [];
  for (let i = 0; i <= 96; i++) {
    const u = i / 96;
    points.push([left + size * (0.17 + 0.66 * u), top + size * (0.5 - 0.19 * Math.sin(2 * Math.PI * u))]);
  }
  const segments = toSegments([points]);
  const stroke = size * 0.085;
  const edge = Math.max(0.6, size * 0.025);
  canvas.paint(canvas.coverage(segments, stroke + edge), () => EDGE);
  canvas.paint(canvas.coverage(segments, stroke), (_x, y) =>
    mix(WAVE_TOP, WAVE_BOTTOM, Math.min(1, Math.max(0, (y - top - size * 0.2) / (size * 0.6)))),
  );
}

function toSegments(polylines) {
  const segments = [];
  for (const line of polylines) {
    if (line.length === 1) segments.push([...line[0], ...line[0]]);
    for (let i = 1; i < line.length; i++) segments.push([...line[i - 1], ...line[i]]);
  }
  return segments;
}

// An elliptic arc from angle `from` to `to` (degrees, counter-clockwise, y up).
function arc(cx, cy, rx, ry, from, to) {
  const steps = Math.max(8, Math.ceil(Math.abs(to - from) / 6));
  return Array.from({ length: steps + 1 }, (_, i) => {
    const a = ((from + ((to - from) * i) / steps) * Math.PI) / 180;
    return [cx + rx * Math.cos(a), cy + ry * Math.sin(a)];
  });
}

// Lower-case letters as centre lines in units of the x-height's frame: baseline 0, x-height 0.72,
// y up. Each has its advance (pen movement) and polylines.
const GLYPHS = {
  e: { advance: 0.74, lines: [[[0.02, 0.36], [0.64, 0.36]], arc(0.33, 0.36, 0.31, 0.36, 0, 315)] },
  s: {
    advance: 0.6,
    lines: [[...arc(0.28, 0.54, 0.24, 0.18, 30, 270), ...arc(0.28, 0.18, 0.24, 0.18, 90, -150)]],
  },
  t: { advance: 0.5, lines: [[[0.16, 0.94], [0.16, 0.16], ...arc(0.34, 0.16, 0.18, 0.16, 180, 270), [0.44, 0]], [[0, 0.72], [0.42, 0.72]]] },
  a: { advance: 0.76, lines: [arc(0.31, 0.36, 0.31, 0.36, 0, 360), [[0.62, 0.72], [0.62, 0]]] },
  v: { advance: 0.68, lines: [[[0, 0.72], [0.32, 0], [0.64, 0.72]]] },
  i: { advance: 0.2, lines: [[[0.04, 0], [0.04, 0.72]], [[0.04, 0.95]]] },
  o: { advance: 0.76, lines: [arc(0.33, 0.36, 0.33, 0.36, 0, 360)] },
  n: { advance: 0.64, lines: [[[0, 0], [0, 0.72]], [[0, 0.42], ...arc(0.29, 0.42, 0.29, 0.3, 180, 0), [0.58, 0]]] },
};
const LETTER_GAP = 0.2;
const WORD = 'estavion';

function drawWordmark(height) {
  const width = Math.round(height * WORDMARK_ASPECT);
  const canvas = new Canvas(width, height);
  drawMark(canvas, 0, 0, height);

  const textUnits = [...WORD].reduce((sum, c) => sum + GLYPHS[c].advance + LETTER_GAP, -LETTER_GAP);
  const space = width - height * 0.98;
  const unit = Math.min(height * 0.6, (space * 0.92) / textUnits);
  const radius = unit * 0.065;
  const baseline = height * 0.5 + unit * 0.36;
  let pen = height * 0.98 + (space - textUnits * unit) / 2;
  const polylines = [];
  for (const c of WORD) {
    for (const line of GLYPHS[c].lines) {
      polylines.push(line.map(([x, y]) => [pen + x * unit, baseline - y * unit]));
    }
    pen += (GLYPHS[c].advance + LETTER_GAP) * unit;
  }
  canvas.paint(canvas.coverage(toSegments(polylines), radius), () => LETTERS);
  return canvas.png();
}

function drawIcon(size) {
  const canvas = new Canvas(size, size);
  drawMark(canvas, 0, 0, size);
  return canvas.png();
}

const folder = process.argv[2];
if (!folder) {
  console.error('usage: node scripts/draw-images.mjs <folder>');
  process.exit(2);
}
mkdirSync(folder, { recursive: true });
const icons = new Map(ICON_SIZES.map((size) => [size, drawIcon(size)]));
for (const [size, png] of icons) writeFileSync(join(folder, `kestavion-icon-${size}.png`), png);
writeFileSync(
  join(folder, 'favicon.ico'),
  encodeIco(FAVICON_SIZES.map((size) => ({ size, png: icons.get(size) ?? drawIcon(size) }))),
);
for (const height of WORDMARK_HEIGHTS) {
  writeFileSync(join(folder, `kestavion-wordmark-${height}.png`), drawWordmark(height));
}
