// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SCRIPT = fileURLToPath(new URL('../../scripts/embed-assets.mjs', import.meta.url));
const FALLBACK = "\n  document.title = 'x';\n";

const indexPage = (extra = '') => `<!doctype html><html lang="de"><head>
<script type="module" crossorigin src="/assets/main-AAAA.js"></script>
<link rel="modulepreload" crossorigin href="/assets/tokens-BBBB.js">
<link rel="stylesheet" crossorigin href="/assets/tokens-CCCC.css">
<link rel="stylesheet" crossorigin href="/assets/main-DDDD.css">
</head><body><div id="app"></div>${extra}</body></html>`;

const overlayPage = `<!doctype html><html lang="de"><head><style nonce="__KV_STYLE_NONCE__">p{}</style>
<script type="module" crossorigin src="/assets/overlay-EEEE.js"></script>
<link rel="stylesheet" crossorigin href="/assets/overlay-FFFF.css">
</head><body><div id="overlay-root"></div><script>${FALLBACK}</script></body></html>`;

// A build output with exactly the files of the set.
function writeDist(dist: string) {
  const files: Record<string, string> = { 'index.html': indexPage(), 'overlay.html': overlayPage, 'favicon.ico': 'ico' };
  for (const size of [16, 24, 32, 48, 64, 96, 128, 256, 512]) files[`kestavion-icon-${size}.png`] = 'png';
  for (const h of [48, 64, 96, 128, 192, 256, 384, 512, 1024]) files[`kestavion-wordmark-${h}.png`] = 'png';
  for (const script of ['main-AAAA', 'tokens-BBBB', 'overlay-EEEE', 'index-GGGG', 'index-HHHH']) {
    files[`assets/${script}.js`] = `export const x = '${script}';`;
    files[`assets/${script}.js.map`] = '{}';
  }
  for (const sheet of ['tokens-CCCC', 'main-DDDD', 'overlay-FFFF']) files[`assets/${sheet}.css`] = 'p{}';
  mkdirSync(join(dist, 'assets'), { recursive: true });
  for (const [name, text] of Object.entries(files)) writeFileSync(join(dist, name), text);
}

let work: string;
let dist: string;
const embed = () => spawnSync(process.execPath, [SCRIPT, dist, join(work, 'out')], { encoding: 'utf8' });

beforeEach(() => {
  work = mkdtempSync(join(tmpdir(), 'kv-embed-'));
  dist = join(work, 'dist');
  writeDist(dist);
});
afterEach(() => rmSync(work, { recursive: true, force: true }));

describe('embed-assets', () => {
  it('generates the set with the hash of the overlay fallback script', () => {
    const run = embed();
    expect(run.stderr).toBe('');
    expect(run.status).toBe(0);
    const source = readFileSync(join(work, 'out', 'embedded_assets.cpp'), 'utf8');
    const hash = `'sha256-${createHash('sha256').update(FALLBACK).digest('base64')}'`;
    expect(source).toContain(`constexpr std::array<std::string_view, 1> kPage1Hashes{{\n    "${hash}"sv,`);
    expect(source).toContain('constexpr std::array<EmbeddedAsset, 34> kFiles');
    expect(source.match(/\.incbin/g)).toHaveLength(34);
  });

  it.each([
    ['a missing icon', () => unlinkSync(join(dist, 'kestavion-icon-24.png')), 'the 24px icon: expected 1 file(s), found 0'],
    ['a script without map', () => unlinkSync(join(dist, 'assets/index-HHHH.js.map')), '/assets/index-HHHH.js has no source map'],
    ['an extra chunk', () => writeFileSync(join(dist, 'assets/events-IIII.js'), ''), 'unexpected files: /assets/events-IIII.js'],
    [
      'an inline script on the main page',
      () => writeFileSync(join(dist, 'index.html'), indexPage('<script>alert(1)</script>')),
      '/index.html: 1 inline script(s), but 0 admitted by hash',
    ],
    [
      'an inline event handler',
      () => writeFileSync(join(dist, 'index.html'), indexPage('<img src="/favicon.ico" onerror="alert(1)">')),
      '/index.html: inline event handlers and javascript: addresses cannot be admitted by hash',
    ],
    [
      'a reference outside the set',
      () => writeFileSync(join(dist, 'index.html'), indexPage('<img src="/logo.svg">')),
      '/index.html refers to /logo.svg, which is not in the set',
    ],
  ])('fails the build on %s', (_name, spoil, message) => {
    spoil();
    const run = embed();
    expect(run.status).toBe(1);
    expect(run.stderr).toContain(message);
  });

  it('embeds the gallery as a set of its own, and only its files', () => {
    const gallery = join(work, 'gallery');
    mkdirSync(join(gallery, 'gallery'), { recursive: true });
    writeFileSync(
      join(gallery, 'gallery.html'),
      '<!doctype html><script type="module" src="/gallery/gallery-AAAA.js"></script><link rel="stylesheet" href="/gallery/gallery-BBBB.css">',
    );
    for (const name of ['gallery-AAAA.js', 'gallery-AAAA.js.map', 'gallery-BBBB.css']) {
      writeFileSync(join(gallery, 'gallery', name), 'x');
    }
    const run = () =>
      spawnSync(process.execPath, [SCRIPT, '--set', 'gallery', gallery, join(work, 'gallery-out')], { encoding: 'utf8' });
    expect(run().status).toBe(0);
    const source = readFileSync(join(work, 'gallery-out', 'embedded_assets.cpp'), 'utf8');
    expect(source).toContain('const kestavion_shell::EmbeddedAssetSet& kestavion_gallery_assets() {');
    expect(source).toContain('constexpr std::array<EmbeddedAsset, 4> kFiles');

    writeFileSync(join(gallery, 'index.html'), indexPage());
    expect(run().stderr).toContain('unexpected files: /index.html');
  });
});
