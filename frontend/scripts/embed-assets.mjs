// Turns the built pages into the program's embedded asset set: checks that the build holds exactly
// the expected files, compresses each with brotli (quality 11), computes the hashes under which the
// shell admits the pages' inline scripts, and writes the C++ source that defines
// `kestavion_embedded_assets()` (the bytes are pulled in with the assembler's .incbin).
// With `--set gallery` it embeds the kit's test gallery instead, as `kestavion_gallery_assets()`.
//   node scripts/embed-assets.mjs [--set gallery] <dist folder> <output folder>
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync, existsSync } from 'node:fs';
import { join, resolve, extname } from 'node:path';
import { promisify } from 'node:util';
import { brotliCompress, brotliDecompressSync, constants } from 'node:zlib';

const compress = promisify(brotliCompress);

const ICON_SIZES = [16, 24, 32, 48, 64, 96, 128, 256, 512];
const WORDMARK_HEIGHTS = [48, 64, 96, 128, 192, 256, 384, 512, 1024];
const HASHED = '[A-Za-z0-9_-]+';

// Every file of the program's set: fixed names, and role-named scripts and style sheets with a
// content hash.
const PROGRAM_FILES = [
  { what: 'the main page', path: '/index.html' },
  { what: 'the overlay page', path: '/overlay.html' },
  { what: 'the favicon', path: '/favicon.ico' },
  ...ICON_SIZES.map((size) => ({ what: `the ${size}px icon`, path: `/kestavion-icon-${size}.png` })),
  ...WORDMARK_HEIGHTS.map((h) => ({ what: `the ${h}px wordmark`, path: `/kestavion-wordmark-${h}.png` })),
  { what: 'the main script', pattern: `main-${HASHED}\\.js`, count: 1 },
  { what: 'the overlay script', pattern: `overlay-${HASHED}\\.js`, count: 1 },
  { what: 'the shared script', pattern: `tokens-${HASHED}\\.js`, count: 1 },
  { what: 'the on-demand modules', pattern: `index-${HASHED}\\.js`, count: 2 },
  { what: 'the source maps', pattern: `(?:main|overlay|tokens|index)-${HASHED}\\.js\\.map`, count: 5 },
  { what: 'the main style sheet', pattern: `main-${HASHED}\\.css`, count: 1 },
  { what: 'the overlay style sheet', pattern: `overlay-${HASHED}\\.css`, count: 1 },
  { what: 'the token style sheet', pattern: `tokens-${HASHED}\\.css`, count: 1 },
];

// The gallery's page with its one script and one style sheet (the pictures are the program's).
const GALLERY_FILES = [
  { what: 'the gallery page', path: '/gallery.html' },
  { what: 'the gallery script', path: /^\/gallery\/gallery-[A-Za-z0-9_-]+\.js$/ },
  { what: 'the gallery source map', path: /^\/gallery\/gallery-[A-Za-z0-9_-]+\.js\.map$/ },
  { what: 'the gallery style sheet', path: /^\/gallery\/gallery-[A-Za-z0-9_-]+\.css$/ },
];

// The pages that may carry inline scripts, and how many. Every one of them is admitted by the hash
// of its text; an inline script anywhere else is an error, since the shell would block it.
const PROGRAM_INLINE_SCRIPTS = new Map([['/overlay.html', 1]]);

const SETS = {
  program: { files: PROGRAM_FILES, inlineScripts: PROGRAM_INLINE_SCRIPTS, getter: 'kestavion_embedded_assets' },
  gallery: { files: GALLERY_FILES, inlineScripts: new Map(), getter: 'kestavion_gallery_assets' },
};
// Admitted on every page; the pages inject no script of their own.
const GLOBAL_SCRIPT_HASHES = [];

class BuildError extends Error {}

function listFiles(root, folder = root, out = []) {
  for (const name of readdirSync(folder).sort()) {
    const full = join(folder, name);
    if (statSync(full).isDirectory()) listFiles(root, full, out);
    else out.push('/' + full.slice(root.length + 1).split('\\').join('/'));
  }
  return out;
}

function checkFileSet(expected, paths) {
  const problems = [];
  const claimed = new Set();
  for (const entry of expected) {
    const found =
      entry.path instanceof RegExp
        ? paths.filter((p) => entry.path.test(p))
        : entry.path
          ? paths.filter((p) => p === entry.path)
          : paths.filter((p) => new RegExp(`^/assets/${entry.pattern}$`).test(p));
    found.forEach((p) => claimed.add(p));
    const want = entry.count ?? 1;
    if (found.length !== want) problems.push(`${entry.what}: expected ${want} file(s), found ${found.length}`);
  }
  for (const path of paths) {
    if (path.endsWith('.js') && !paths.includes(`${path}.map`)) problems.push(`${path} has no source map`);
  }
  const extra = paths.filter((p) => !claimed.has(p));
  if (extra.length) problems.push(`unexpected files: ${extra.join(', ')}`);
  if (problems.length) throw new BuildError(`the built pages are not the expected set:\n  ${problems.join('\n  ')}`);
}

const SCRIPT = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
const HANDLER_ATTRIBUTE = /<[a-z][^>]*\son[a-z]+\s*=/i;
const SCRIPT_URL = /(?:href|src|action)\s*=\s*["']?\s*javascript:/i;
const LOCAL_REFERENCE = /\s(?:src|href)\s*=\s*"(\/[^"]*)"/g;

function scriptHash(text) {
  return `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

// The hashes of a page's inline scripts: each the digest of the exact text between the tags.
function pageScriptHashes(page, html, paths, inlineScripts) {
  const inline = [];
  for (const [, attributes, text] of html.matchAll(SCRIPT)) {
    if (/\ssrc\s*=/i.test(` ${attributes}`)) continue;
    inline.push(text);
  }
  const allowed = inlineScripts.get(page) ?? 0;
  if (inline.length !== allowed) {
    throw new BuildError(`${page}: ${inline.length} inline script(s), but ${allowed} admitted by hash`);
  }
  const markup = html.replace(SCRIPT, '<script></script>').replace(/<style\b[^>]*>[\s\S]*?<\/style\s*>/gi, '');
  if (HANDLER_ATTRIBUTE.test(markup) || SCRIPT_URL.test(markup)) {
    throw new BuildError(`${page}: inline event handlers and javascript: addresses cannot be admitted by hash`);
  }
  for (const [, reference] of html.matchAll(LOCAL_REFERENCE)) {
    const path = reference.split(/[?#]/)[0];
    if (!paths.includes(path)) throw new BuildError(`${page} refers to ${path}, which is not in the set`);
  }
  return inline.map(scriptHash);
}

const TEXT_TYPES = new Set(['.html', '.js', '.css', '.map', '.json', '.svg']);

async function compressFile(path, bytes) {
  const compressed = await compress(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_MODE]: TEXT_TYPES.has(extname(path))
        ? constants.BROTLI_MODE_TEXT
        : constants.BROTLI_MODE_GENERIC,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
  if (!brotliDecompressSync(compressed).equals(bytes)) throw new BuildError(`${path}: brotli round trip failed`);
  return compressed;
}

// Writes a file only when its content changes, so the build does not redo work for nothing.
function writeIfChanged(file, content) {
  if (existsSync(file) && readFileSync(file).equals(Buffer.from(content))) return;
  writeFileSync(`${file}.tmp`, content);
  renameSync(`${file}.tmp`, file);
}

const cString = (text) => `"${text.replace(/[\\"]/g, (c) => `\\${c}`).replace(/\n/g, '\\n')}"`;
// A path inside an assembler string inside a C++ string literal.
const asmPath = (path) => cString(path.replace(/[\\"]/g, (c) => `\\${c}`)).slice(1, -1);

function cppSource(entries, pageHashes, brotliFolder, getter) {
  const symbol = (i) => `${getter}_${i}`;
  const lines = [
    '// Generated by frontend/scripts/embed-assets.mjs from the built pages; do not edit.',
    '#include "kestavion_shell/assets.hpp"',
    '',
    '#include <array>',
    '#include <cstdint>',
    '#include <string_view>',
    '',
    `__asm__(".section .rodata.${getter},\\"a\\",@progbits\\n"`,
  ];
  entries.forEach((entry, i) => {
    lines.push(
      `        ".globl ${symbol(i)}\\n"`,
      `        ".hidden ${symbol(i)}\\n"`,
      `        "${symbol(i)}:\\n"`,
      `        ".incbin \\"${asmPath(join(brotliFolder, entry.file))}\\"\\n"`,
    );
  });
  lines.push('        ".previous\\n");', '', 'extern "C" {');
  entries.forEach((entry, i) => {
    lines.push(`// ${entry.path}: ${entry.size} bytes, sha256 ${entry.sha256}`);
    lines.push(`extern const std::uint8_t ${symbol(i)}[${entry.compressed.length}];`);
  });
  lines.push(
    '}',
    '',
    'namespace {',
    '',
    'using namespace std::string_view_literals;',
    'using kestavion_shell::EmbeddedAsset;',
    'using kestavion_shell::PageScriptHashes;',
    '',
    `constexpr std::array<EmbeddedAsset, ${entries.length}> kFiles{{`,
    ...entries.map((entry, i) => `    {${cString(entry.path)}sv, ${symbol(i)}},`),
    '}};',
    '',
    `constexpr std::array<std::string_view, ${GLOBAL_SCRIPT_HASHES.length}> kGlobalScriptHashes{{`,
    ...GLOBAL_SCRIPT_HASHES.map((hash) => `    ${cString(hash)}sv,`),
    '}};',
    '',
  );
  pageHashes.forEach(({ hashes }, i) => {
    lines.push(
      `constexpr std::array<std::string_view, ${hashes.length}> kPage${i}Hashes{{`,
      ...hashes.map((hash) => `    ${cString(hash)}sv,`),
      '}};',
    );
  });
  lines.push(
    '',
    `constexpr std::array<PageScriptHashes, ${pageHashes.length}> kPageHashes{{`,
    ...pageHashes.map(({ page }, i) => `    {${cString(page)}sv, kPage${i}Hashes},`),
    '}};',
    '',
    '}  // namespace',
    '',
    `const kestavion_shell::EmbeddedAssetSet& ${getter}() {`,
    '  static constexpr kestavion_shell::EmbeddedAssetSet set{kFiles, kGlobalScriptHashes, kPageHashes};',
    '  return set;',
    '}',
    '',
  );
  return lines.join('\n');
}

async function main(args) {
  let setName = 'program';
  if (args[0] === '--set') [, setName, ...args] = args;
  const set = SETS[setName];
  const [distArg, outArg] = args;
  if (!set || !distArg || !outArg) {
    throw new BuildError('usage: node scripts/embed-assets.mjs [--set gallery] <dist folder> <output folder>');
  }
  const dist = resolve(distArg);
  const out = resolve(outArg);
  if (!existsSync(dist)) throw new BuildError(`${dist} does not exist: build the pages first`);
  const paths = listFiles(dist);
  checkFileSet(set.files, paths);

  const pageHashes = paths
    .filter((path) => path.endsWith('.html'))
    .map((page) => ({
      page,
      hashes: pageScriptHashes(page, readFileSync(join(dist, page), 'utf8'), paths, set.inlineScripts),
    }));

  const brotliFolder = join(out, 'brotli');
  mkdirSync(brotliFolder, { recursive: true });
  const entries = await Promise.all(
    paths.map(async (path, i) => {
      const bytes = readFileSync(join(dist, path));
      const compressed = await compressFile(path, bytes);
      const file = `${String(i).padStart(2, '0')}.br`;
      writeIfChanged(join(brotliFolder, file), compressed);
      const sha256 = createHash('sha256').update(bytes).digest('hex');
      return { path, file, size: bytes.length, sha256, compressed };
    }),
  );
  writeIfChanged(join(out, 'embedded_assets.cpp'), cppSource(entries, pageHashes, brotliFolder, set.getter));
  const total = entries.reduce((sum, e) => sum + e.compressed.length, 0);
  console.log(`embedded ${entries.length} files (${total} bytes compressed) into ${out}`);
}

main(process.argv.slice(2)).catch((error) => {
  console.error(`embed-assets: ${error instanceof BuildError ? error.message : error.stack}`);
  process.exit(1);
});
