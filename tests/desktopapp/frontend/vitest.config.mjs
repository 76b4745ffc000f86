// Vitest over the page's pure parts, run by CTest with the packages that
// scripts/setup installs outside the checkout; KELVANE_PAGE_CACHE is a
// folder of the build for Vite's cache.
export default {
  root: import.meta.dirname,
  cacheDir: process.env.KELVANE_PAGE_CACHE || '/tmp/kelvane-page-vitest-cache',
  test: {globals: true, include: ['*.test.js']},
};
