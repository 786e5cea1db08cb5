// The kit's gallery page for the browser tests: built apart from the program's pages and served only
// by the shell host in test mode. One script and one style sheet under "/gallery/", no public files
// (the brand pictures come from the program's set).
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';

const here = (name: string) => fileURLToPath(new URL(name, import.meta.url));

export default defineConfig({
  root: here('tests/gallery'),
  plugins: [svelte({ configFile: here('svelte.config.js') })],
  base: '/',
  publicDir: false,
  build: {
    target: 'es2022',
    sourcemap: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { gallery: here('tests/gallery/gallery.html') },
      output: {
        entryFileNames: 'gallery/[name]-[hash].js',
        chunkFileNames: 'gallery/[name]-[hash].js',
        assetFileNames: 'gallery/[name]-[hash][extname]',
      },
    },
  },
});
