import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { dirname, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = (name: string) => fileURLToPath(new URL(name, import.meta.url));
const root = here('.');

// Source maps name sources as seen from the served "/assets/" folder ("../src/App.svelte"), so the
// built files do not depend on where the build tree lies.
function sourceFromRoot(source: string, mapPath: string): string {
  return '../' + relative(root, resolve(dirname(mapPath), source)).replaceAll('\\', '/');
}

// The modules the pages load on demand. They are built as chunks of their own (named after their
// file, "index") even while no page imports them yet, so the embedded set is always complete.
const onDemandModules = [here('src/lib/shell/updater/index.ts'), here('src/lib/shell/process/index.ts')];

function buildOnDemandModules(): Plugin {
  return {
    name: 'kv-on-demand-modules',
    apply: 'build',
    buildStart() {
      for (const id of onDemandModules) this.emitFile({ type: 'chunk', id, preserveSignature: 'strict' });
    },
  };
}

type ModuleInfo = { importers: readonly string[]; isEntry: boolean } | null;

// Everything both pages load goes into one shared chunk named "tokens": the component framework,
// the shell adapter, the design tokens (with their style sheet) and any other module both use.
function sharedChunk(id: string, meta: { getModuleInfo: (id: string) => ModuleInfo }): string | undefined {
  const path = id.replaceAll('\\', '/');
  if (onDemandModules.includes(id)) return undefined;
  if (
    path.includes('/node_modules/svelte/') ||
    path.includes('/src/lib/shell/') ||
    path.includes('/src/lib/design/') ||
    path.includes('vite/preload-helper')
  ) {
    return 'tokens';
  }
  const pages = new Set<string>();
  const seen = new Set<string>();
  const walk = (current: string) => {
    if (seen.has(current)) return;
    seen.add(current);
    const info = meta.getModuleInfo(current);
    if (!info) return;
    if (info.isEntry) pages.add(current);
    info.importers.forEach(walk);
  };
  walk(id);
  return pages.size > 1 ? 'tokens' : undefined;
}

export default defineConfig({
  plugins: [svelte(), buildOnDemandModules()],
  // Component tests mount in jsdom: the framework's browser build.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : {},
  base: '/',
  build: {
    target: 'es2022',
    sourcemap: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { main: here('index.html'), overlay: here('overlay.html') },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        manualChunks: sharedChunk,
        sourcemapPathTransform: sourceFromRoot,
      },
    },
  },
  test: {
    environment: 'jsdom',
    environmentOptions: { jsdom: { url: 'http://127.0.0.1:4567/index.html' } },
    include: ['tests/unit/**/*.test.ts'],
    // Generous: a loaded two-core machine runs the files side by side.
    testTimeout: 30_000,
    // The command table the build exported, for the fake shell (scripts/run-tests.sh names the
    // preset's; the dev build's otherwise).
    env: {
      KESTAVION_COMMAND_TABLE:
        process.env.KESTAVION_COMMAND_TABLE ?? here('../build/dev/frontend/command-table.json'),
    },
  },
});
