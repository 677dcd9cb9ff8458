import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';

// The app's version comes from the project's build (CMake hands it over); the browser preview and
// `npm test` alone fall back to package.json's, which the configure step keeps equal to it.
const packageVersion = JSON.parse(readFileSync(new URL('./package.json', import.meta.url))).version;
const appVersion = process.env.PELLORA_APP_VERSION || packageVersion;

// JSX goes through Vite's own esbuild; the page needs no React plugin.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  define: { __PELLORA_APP_VERSION__: JSON.stringify(appVersion) },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    modulePreload: false,
  },
  test: {
    include: ['tests/unit/**/*.test.js', 'tests/browser/**/*.test.js'],
    // Browser tests wait on real Chromium; every wait inside them has its own shorter bound.
    testTimeout: 30000,
    hookTimeout: 60000,
  },
});
