import { defineConfig } from 'vite';

// JSX goes through Vite's own esbuild; the page needs no React plugin.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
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
