// The user's browser in the sign-in tests: opens a URL in Debian's Chromium
// (headless, a fresh profile, the machine's closed network kept quiet),
// follows its redirects and prints what the final page shows, a line each:
//
//   status: 200
//   content-type: text/html; charset=utf-8
//   cache-control: no-store
//   title: Kelvane
//   h1: You're signed in
//   p: You can close this tab and go back to Kelvane.
//   light: <background> <text> <muted text>   (computed colours)
//   dark: <background> <text> <muted text>
//
// usage: node chromium_open.cjs URL
// Environment: CORUND_PEERS_DIR (where scripts/setup put playwright-core),
// CHROMIUM (the browser, default /usr/bin/chromium).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const peers = process.env.CORUND_PEERS_DIR || '/var/cache/corund-peers';
const { chromium } = require(path.join(peers, 'playwright', 'node_modules', 'playwright-core'));

async function colours(page, scheme) {
  await page.emulateMedia({ colorScheme: scheme });
  return page.evaluate(() => {
    const of = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
    return [of('body', 'backgroundColor'), of('h1', 'color'), of('p', 'color')].join(' ');
  });
}

async function main() {
  const url = process.argv[2];
  if (!url) throw new Error('usage: node chromium_open.cjs URL');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'chromium-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    const response = await page.goto(url, { waitUntil: 'load', timeout: 30000 });
    const headers = response.headers();
    const lines = [
      `status: ${response.status()}`,
      `content-type: ${headers['content-type']}`,
      `cache-control: ${headers['cache-control']}`,
      `title: ${await page.title()}`,
      `h1: ${await page.textContent('h1')}`,
      `p: ${await page.textContent('p')}`,
      `light: ${await colours(page, 'light')}`,
      `dark: ${await colours(page, 'dark')}`,
    ];
    process.stdout.write(lines.join('\n') + '\n');
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write(`chromium_open: ${err && err.message ? err.message : err}\n`);
  process.exit(1);
});
