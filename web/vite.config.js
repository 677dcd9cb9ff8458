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
    include: ['tests/unit/**/*.test.{js,jsx}'],
  },
});
