// Built by the CMake build from the installed packages outside the
// checkout: KELVANE_PAGE_MODULES names their node_modules folder and
// KELVANE_PAGE_OUT the output folder. No bare imports here, since nothing
// is installed beside the sources.
import path from 'node:path';

const modules = process.env.KELVANE_PAGE_MODULES;
const out = process.env.KELVANE_PAGE_OUT;
if (!modules || !out) throw new Error('KELVANE_PAGE_MODULES and KELVANE_PAGE_OUT must be set');

export default {
  root: import.meta.dirname,
  base: '/',
  cacheDir: path.join(out, '..', 'page-cache'),
  logLevel: 'warn',
  resolve: {
    alias: [
      {find: /^react-dom(\/.*)?$/, replacement: path.join(modules, 'react-dom') + '$1'},
      {find: /^react(\/.*)?$/, replacement: path.join(modules, 'react') + '$1'},
    ],
  },
  build: {
    outDir: out,
    emptyOutDir: true,
    // The program's own runtime, served beside the page.
    rollupOptions: {external: ['/shell/runtime.js']},
  },
};
