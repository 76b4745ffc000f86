// The desktop's window in the program tests: opens the launch URL the
// desktop handed its (recording) chromium in Debian's Chromium, headless,
// and prints what the page's bridge brought, a line each:
//
//   status: <the session's status line, as the page's runtime answers it>
//   title: <the page's first heading once it has the state>
//   url: <the page after the launch URL redirected>
//   same-origin call: <the HTTP status of a call the page makes itself>
//
// usage: node open_window.cjs URL
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const peers = process.env.CORUND_PEERS_DIR || '/var/cache/corund-peers';
const { chromium } = require(path.join(peers, 'playwright', 'node_modules', 'playwright-core'));

async function main() {
  const url = process.argv[2];
  if (!url) throw new Error('usage: node open_window.cjs URL');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'chromium-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.goto(url, { waitUntil: 'load', timeout: 30000 });
    await page.waitForFunction(() => {
      const h = document.querySelector('h1');
      return h && h.textContent !== 'Loading…';
    }, null, { timeout: 30000 });
    const status = await page.evaluate(async () => {
      const { Call } = await import('/shell/runtime.js');
      return (await Call('kelvane/desktop/services.SessionService.State')).status;
    });
    const lines = [`status: ${status}`, `title: ${await page.textContent('h1')}`, `url: ${page.url()}`];
    // The page's own fetch carries the cookie the launch URL set.
    const own = await page.evaluate(async () => {
      const r = await fetch('/shell/call', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({name: 'kelvane/desktop/services.SessionService.State', args: []})});
      return r.status;
    });
    lines.push(`same-origin call: ${own}`);
    process.stdout.write(lines.join('\n') + '\n');
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write(`open_window: ${err && err.message ? err.message : err}\n`);
  process.exit(1);
});
