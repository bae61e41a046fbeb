// Multi-page build of the embedded front end. The native build sets
// TAVRIN_SERVICE_URL and TAVRIN_STORE_BUILD in the environment.
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { buildDefines } from './build-defines.js';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig({
  base: './',
  define: buildDefines(process.env),
  resolve: {
    alias: {
      '@inter': here('./node_modules/inter-ui'),
    },
  },
  build: {
    // Every file is its own entry of the asset store: nothing is inlined.
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: {
        main: here('./index.html'),
        overlay: here('./overlay.html'),
        chip: here('./chip-overlay.html'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.js'],
    // A file's first case and hooks also load the page's modules; beside the
    // rest of the suite on a loaded machine that can take many seconds.
    testTimeout: 30000,
    hookTimeout: 60000,
  },
});
