import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The page is written against React's API but runs on Preact's compatibility layer:
// the same components in half the script, which the window parses and runs before
// its first paint. Every import of React resolves to it, here for the page and in
// package.json (react and react-dom are @preact/compat) for any dependency.
const preact = [
  { find: /^react\/jsx-(dev-)?runtime$/, replacement: 'preact/jsx-runtime' },
  { find: /^react-dom\/test-utils$/, replacement: 'preact/test-utils' },
  { find: /^react-dom\/client$/, replacement: 'preact/compat/client' },
  { find: /^react(-dom)?$/, replacement: 'preact/compat' },
];

export default defineConfig({
  plugins: [react()],
  resolve: { alias: preact },
  // The shell serves the page from its own scheme at the root, so absolute asset paths work.
  base: '/',
  build: {
    // One script and one style sheet, nothing loaded later: the shell embeds every file.
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{js,jsx}'],
    setupFiles: ['test/setup.js'],
    restoreMocks: true,
  },
});
