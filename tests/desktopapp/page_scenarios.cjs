// The desktop's page in Debian's Chromium, driven by playwright-core: one
// short scenario per run against the real desktop, whose launch URL the
// test hands over. It exits 0 when every check held, else it prints the
// failed check and exits 1. Screenshots go to params.shots.
//
// usage: node page_scenarios.cjs SCENARIO URL [PARAMS-JSON]
// Environment: CORUND_PEERS_DIR (where scripts/setup put the page's
// packages), CHROMIUM (the browser, default /usr/bin/chromium).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const peers = process.env.CORUND_PEERS_DIR || '/var/cache/corund-peers';
const { chromium } = require(path.join(peers, 'desktop-page', 'node_modules', 'playwright-core'));

const [scenario, url, paramsText] = process.argv.slice(2);
const params = paramsText ? JSON.parse(paramsText) : {};
// The scheme the scenario runs in; screenshots take both and come back to it.
const scheme = params.scheme || 'light';
const SERVICES = 'kelvane/desktop/services';
const LONG = 120000;

function check(cond, what) {
  if (!cond) throw new Error(what);
}

async function until(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await fn();
    if (got) return got;
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The tokens and their values in each theme, as hue, saturation, lightness.
const TOKENS = {
  '--kv-surface-1': ['0 0% 100%', '0 0% 0%'],
  '--kv-surface-2': ['0 0% 98%', '0 0% 4%'],
  '--kv-surface-3': ['0 0% 96%', '0 0% 9%'],
  '--kv-surface-hover': ['0 0% 93%', '0 0% 11%'],
  '--kv-surface-active': ['0 0% 88%', '0 0% 15%'],
  '--kv-fg': ['0 0% 5%', '0 0% 93%'],
  '--kv-fg-muted': ['0 0% 32%', '0 0% 70%'],
  '--kv-fg-subtle': ['0 0% 40%', '0 0% 62%'],
  '--kv-primary': ['0 0% 5%', '0 0% 100%'],
  '--kv-primary-hover': ['0 0% 22%', '0 0% 85%'],
  '--kv-primary-fg': ['0 0% 100%', '0 0% 5%'],
  '--kv-border-focus': ['218 93% 54%', '218 100% 72%'],
  '--kv-overlay': ['0 0% 10%', '0 0% 0%'],
  '--kv-success': ['160 82% 40%', '160 78% 48%'],
  '--kv-warning': ['32 95% 38%', '38 92% 55%'],
  '--kv-warning-text': ['32 88% 26%', '38 92% 70%'],
  '--kv-danger': ['0 72% 45%', '0 85% 70%'],
  '--kv-danger-text': ['0 78% 34%', '0 85% 78%'],
};

// Switches the emulated colour scheme and checks that the page follows it.
async function theme(page, scheme) {
  await page.emulateMedia({ colorScheme: scheme });
  const dark = scheme === 'dark';
  const got = await until(async () => {
    const g = await page.evaluate((names) => {
      const root = document.documentElement;
      const style = getComputedStyle(root);
      const tokens = {};
      for (const n of names) tokens[n] = style.getPropertyValue(n).trim();
      return {
        dark: root.classList.contains('dark'),
        scheme: style.colorScheme,
        tokens,
        body: getComputedStyle(document.body).backgroundColor,
      };
    }, Object.keys(TOKENS));
    return g.dark === dark ? g : null;
  }, `the root follows the ${scheme} scheme`);
  check(got.scheme === scheme, `color-scheme ${got.scheme}, want ${scheme}`);
  for (const [name, values] of Object.entries(TOKENS)) {
    const want = values[dark ? 1 : 0];
    check(got.tokens[name] === want, `${scheme} ${name} is "${got.tokens[name]}", want "${want}"`);
  }
  check(got.body === (dark ? 'rgb(0, 0, 0)' : 'rgb(255, 255, 255)'), `${scheme} background ${got.body}`);
}

// A screenshot in both themes, back to light after.
async function shots(page, name) {
  if (!params.shots) return;
  fs.mkdirSync(params.shots, { recursive: true });
  for (const s of ['light', 'dark']) {
    await theme(page, s);
    await page.screenshot({ path: path.join(params.shots, `${name}-${s}.png`), fullPage: true });
  }
  await theme(page, scheme);
}

async function open(prepare) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-page-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    colorScheme: scheme,
    viewport: { width: 440, height: 620 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const page = context.pages()[0] || await context.newPage();
  // Every bridge call the page makes, by method name.
  const calls = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/shell/call') && r.method() === 'POST') {
      try { calls.push(JSON.parse(r.postData()).name.split('.').pop()); } catch (e) { /* not a call */ }
    }
  });
  if (prepare) await prepare(page, calls);
  await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  return {
    page, calls,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

const heading = (page, name) => page.getByRole('heading', { name, exact: true });
const button = (page, name) => page.getByRole('button', { name, exact: true });
const method = (body) => JSON.parse(body).name.split('.').pop();
const answer = (value) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(value) });

async function visible(locator, what, ms = 15000) {
  await locator.first().waitFor({ state: 'visible', timeout: ms }).catch(() => { throw new Error('not shown: ' + what); });
}

async function gone(locator, what, ms = 15000) {
  await until(async () => (await locator.count()) === 0, 'still shown: ' + what, ms);
}

const scenarios = {
  // Signed out, signing in (the browser waits for params.go), then running.
  async signin() {
    const { page, close } = await open();
    await visible(heading(page, 'Connect this computer'), 'the signed-out hero');
    const doc = await page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      roots: document.body.children.length,
      scripts: document.querySelectorAll('script').length,
      styles: document.querySelectorAll('link[rel=stylesheet]').length,
    }));
    check(JSON.stringify(doc) === JSON.stringify({ title: 'Kelvane', lang: 'en', roots: 1, scripts: 1, styles: 1 }),
          'the entry document: ' + JSON.stringify(doc));
    check(await page.getByText('Sign in to Kelvane so your agents can work with the files on this computer.').count() === 1,
          'the signed-out subtitle');
    check(await page.getByText('Closing this window keeps Kelvane running in the tray.').count() === 1, 'the footer');
    check(await button(page, 'Settings').count() === 1, 'the settings button on the main screen');
    await shots(page, 'main-signed-out');
    await button(page, 'Sign in').click();
    await visible(heading(page, 'Signing in…'), 'the signing-in hero');
    await visible(button(page, 'Open the page again'), 'Open the page again');
    await visible(button(page, 'Cancel'), 'Cancel');
    await until(() => button(page, 'Open the page again').isEnabled(), 'Open the page again enabled with the URL');
    await shots(page, 'main-signing-in');
    // "Cancel" ends that attempt; the next one goes through.
    await button(page, 'Cancel').click();
    await visible(heading(page, 'Connect this computer'), 'signed out after Cancel');
    await button(page, 'Sign in').click();
    await visible(heading(page, 'Signing in…'), 'signing in again');
    fs.writeFileSync(params.go, '');
    await visible(heading(page, 'Connected · My workspace'), 'the running hero', LONG);
    const details = page.locator('dl');
    await visible(details.getByText('Workspace', { exact: true }), 'the Workspace row');
    check(await details.getByText('My workspace', { exact: true }).count() === 1, 'the workspace name');
    check(await details.getByText('Computer', { exact: true }).count() === 1, 'the Computer row');
    check(await page.getByText('Agents can use your files in').count() === 1, 'the home line');
    await visible(button(page, 'Pause'), 'Pause');
    await shots(page, 'main-running');
    await close();
  },

  // The real question on its card, answered "Allow once"; the card leaves
  // with the next list.
  async approve() {
    const { page, close } = await open();
    const card = page.getByRole('alertdialog', { name: 'Permission request' });
    await visible(card, 'the approval card', 30000);
    for (const name of ['Allow once', 'Always allow', 'Deny']) check(await button(card, name).count() === 1, name);
    check((await card.textContent()).includes(' wants to '), 'the card text');
    await shots(page, 'approval');
    await button(card, 'Allow once').click();
    await gone(card, 'the answered card', 30000);
    await close();
  },

  // "Deny" writes its answer at once; the card stays, disabled, until the
  // next list leaves it out.
  async deny() {
    const { page, close } = await open();
    const card = page.getByRole('alertdialog', { name: 'Permission request' });
    await visible(card, 'the approval card', 30000);
    await button(card, 'Deny').click();
    await until(() => fs.existsSync(params.answer), 'the answer file');
    check(fs.readFileSync(params.answer, 'utf8').trim() === 'deny', 'the answer is deny');
    await gone(card, 'the denied card', 30000);
    await close();
  },

  async permissions() {
    const { page, calls, close } = await open();
    const fileState = () => JSON.parse(fs.readFileSync(params.permissions, 'utf8'));
    await button(page, 'Settings').click();
    await visible(heading(page, 'Settings'), 'the settings screen');
    await page.getByRole('button', { name: /^Permissions/ }).click();
    await visible(heading(page, 'Permissions'), 'the permissions screen');
    await visible(page.getByText('What agents may do', { exact: true }), 'the actions group');
    check(await button(page, 'Settings').count() === 0, 'no settings button off the main screen');

    const push = page.getByRole('group', { name: 'Push code' });
    await button(push, 'Block').click();
    await until(() => { try { return (fileState().actions || {}).push === 'block'; } catch (e) { return false; } },
                '"push": "block" in permissions.json');
    check(await button(push, 'Block').getAttribute('aria-pressed') === 'true', 'Block pressed');

    const removes = page.getByRole('group', { name: 'Folders agents can use' }).getByRole('button', { name: /^Remove / });
    check(await removes.count() === 0, 'one folder has no remove button');
    check(await page.getByText('Your home folder', { exact: true }).count() === 1, 'the home folder row');
    await button(page, 'Add a folder').click();
    await until(async () => (await removes.count()) === 2, 'two folders, each removable');
    await until(() => fileState().folders.includes(params.folder), 'the chosen folder saved');
    const saves = () => calls.filter((c) => c === 'SetPermissions').length;
    const before = saves();
    const chosen = calls.filter((c) => c === 'ChooseFolder').length;
    await button(page, 'Add a folder').click();
    await until(() => calls.filter((c) => c === 'ChooseFolder').length === chosen + 1, 'the dialog asked again');
    await page.waitForTimeout(500);
    check(saves() === before, 'the same folder again saves nothing');
    check(await removes.count() === 2, 'still two folders');
    await shots(page, 'permissions');

    // A save the service refuses: the text shows and the view returns to
    // the file's state (push back on Block, both folders).
    await page.route('**/shell/call', async (route) => {
      const body = route.request().postData();
      if (method(body) !== 'SetPermissions') return route.continue();
      const call = JSON.parse(body);
      call.args[0].folders = [];
      return route.continue({ postData: JSON.stringify(call) });
    });
    await button(push, 'Ask').click();
    await visible(page.getByRole('alert').getByText('keep at least one folder agents can use'), 'the refused save');
    await until(async () => (await button(push, 'Block').getAttribute('aria-pressed')) === 'true', 'the view reloaded');
    check(await removes.count() === 2, 'the folders as the file has them');
    check(fileState().actions.push === 'block', 'the file kept its state');
    await page.unroute('**/shell/call');

    // The user's earlier answer, shortened against home; "Ask again" drops it.
    const always = page.getByRole('group', { name: 'Always allowed (your answers)' });
    await visible(always.getByText('~/src', { exact: true }), 'the always rule, shortened');
    await button(always, 'Ask again').click();
    await until(() => (fileState().always || []).length === 0, 'the rule gone from permissions.json');
    await gone(always, 'the group without rules');

    // "Restore defaults": the policy and the view as a new one.
    await button(page, 'Restore defaults').click();
    await until(async () => (await removes.count()) === 0, 'one folder again');
    await until(() => fileState().actions === undefined || fileState().actions.push !== 'block', 'the file restored');
    check(await button(push, 'Block').getAttribute('aria-pressed') === 'false', 'push no longer blocked');

    await button(page, 'Back').click();
    await visible(heading(page, 'Settings'), 'back to settings');
    await button(page, 'Back').click();
    await visible(button(page, 'Settings'), 'back to the main screen');
    await close();
  },

  async settings() {
    const { page, close } = await open();
    await button(page, 'Settings').click();
    await visible(heading(page, 'Settings'), 'the settings screen');
    const sw = page.getByRole('switch', { name: 'Start at login' });
    const was = await sw.getAttribute('aria-checked');
    const flipped = was === 'true' ? 'false' : 'true';
    // A call that changes nothing leaves the switch where the state has it.
    await page.route('**/shell/call', (route) =>
      method(route.request().postData()) === 'SetStartAtLogin' ? route.fulfill(answer({ result: null })) : route.continue());
    await sw.click();
    await page.waitForTimeout(500);
    check(await sw.getAttribute('aria-checked') === was, 'the switch waits for the state');
    await page.unroute('**/shell/call');
    await sw.click();
    await until(async () => (await sw.getAttribute('aria-checked')) === flipped, 'the switch follows the new state');
    const entry = () => fs.existsSync(params.autostart) && !/^Hidden=true$/m.test(fs.readFileSync(params.autostart, 'utf8'));
    await until(() => entry() === (flipped === 'true'), 'the autostart entry as the switch shows');

    await visible(page.getByText('Kelvane 1.1.12', { exact: true }), 'the version');
    await button(page, 'Check for updates').click();
    await visible(page.getByText('1.2.0 is ready — it installs when no agent is working.', { exact: true }),
                  'the ready hint', 60000);
    await visible(button(page, 'Restart to update'), 'Restart to update');
    check(await page.getByText('Account', { exact: true }).count() === 0, 'no account group signed out');
    await shots(page, 'settings');
    await close();
  },

  async pause() {
    const { page, close } = await open();
    await button(page, 'Pause').click();
    await visible(page.getByText("Agents can't reach this computer until you resume."), 'the paused subtitle', 30000);
    await shots(page, 'main-paused');
    await button(page, 'Resume').click();
    await visible(heading(page, 'Connected · My workspace'), 'running again', LONG);
    await close();
  },

  async signout() {
    const { page, close } = await open();
    await button(page, 'Settings').click();
    await visible(page.getByText(params.account, { exact: true }), 'the account');
    await button(page, 'Sign out').click();
    await visible(heading(page, 'Connect this computer'), 'the main screen, signed out', 30000);
    check(await button(page, 'Settings').count() === 1, 'back on the main screen');
    await close();
  },

  // A desktop without a tray: the footer promises none; signing in with
  // the host out of reach says so in the user's words; "Add a folder" with
  // no folder dialog at all shows why beside the control. The page then
  // closes, as a window closed by the user.
  async notray() {
    const { page, close } = await open();
    await visible(heading(page, 'Connect this computer'), 'the signed-out hero');
    const footer = page.locator('footer');
    await until(async () => (await footer.textContent()) === 'When you close this window, Kelvane asks whether to keep running.',
                'the footer without a tray');
    await shots(page, 'main-signed-out-no-tray');

    await button(page, 'Sign in').click();
    const offline = page.getByRole('alert').getByText("Can't reach Kelvane — check your connection.", { exact: true });
    await visible(offline, 'the offline sign-in text', 30000);
    await visible(heading(page, 'Connect this computer'), 'signed out again');
    const body = await page.locator('body').textContent();
    for (const word of ['corund', 'clientId', '/api/', 'kelvane login']) check(!body.includes(word), 'the page names ' + word);
    await shots(page, 'main-sign-in-offline');

    await button(page, 'Settings').click();
    await page.getByRole('button', { name: /^Permissions/ }).click();
    await visible(page.getByText('Folders agents can use', { exact: true }), 'the folders group');
    await button(page, 'Add a folder').click();
    const why = page.getByRole('alert').getByText('install zenity or xdg-desktop-portal', { exact: false });
    await visible(why, 'the folder dialog error');
    // Beside the control: right after the folders group, and on screen.
    const placed = await why.evaluate((e) => {
      const callout = e.closest('[role=alert]');
      const before = callout.previousElementSibling;
      const r = callout.getBoundingClientRect();
      return { after: before ? before.textContent.includes('Add a folder') : false,
               seen: r.top >= 0 && r.bottom <= window.innerHeight };
    });
    check(placed.after, 'the error follows the folders group');
    check(placed.seen, 'the error is in view');
    await shots(page, 'permissions-add-folder-error');
    await close();
  },

  // Opened and closed again, as a user glancing at the window.
  async visit() {
    const { page, close } = await open();
    await visible(page.locator('h1'), 'a hero');
    await close();
  },

  // The window the program opens again once closed without a tray: it asks
  // whether to keep running. params.answer: 'keep' or 'quit'.
  async closequestion() {
    const { page, calls, close } = await open();
    await visible(heading(page, 'Keep Kelvane running?'), 'the close question');
    check(await page.getByText("There's no tray here: open it again from your applications menu.", { exact: false }).count() === 1,
          'where to find it again');
    await shots(page, 'close-question');
    if (params.answer === 'quit') {
      await button(page, 'Quit Kelvane').click();
      await until(() => calls.includes('Quit'), 'Quit Kelvane calls Quit');
    } else {
      await button(page, 'Keep running').click();
      // The window closes itself; one that cannot shows the main screen.
      await until(async () => page.isClosed() || (await heading(page, 'Connect this computer').count()) === 1,
                  'closed or the main screen after Keep running');
    }
    await close();
  },

  // The shell's first State answer fails; "Try again" asks again.
  async loaderror() {
    let failed = false;
    const { page, close } = await open((p) => p.route('**/shell/call', (route) => {
      if (method(route.request().postData()) !== 'State' || failed) return route.continue();
      failed = true;
      return route.fulfill(answer({ error: 'shell: the session service is gone' }));
    }));
    await visible(heading(page, "Can't reach Kelvane"), 'the load-error hero');
    check(await page.getByText("The app's background service didn't answer.").count() === 1, 'its subtitle');
    await visible(page.getByRole('alert').getByText('shell: the session service is gone'), 'the error');
    await shots(page, 'load-error');
    await button(page, 'Try again').click();
    await visible(heading(page, 'Connect this computer'), 'the state after Try again');
    await close();
  },

  // A "state" event that comes before the first answer wins over it.
  async eventfirst() {
    let release;
    const held = new Promise((r) => { release = r; });
    let streaming;
    const { page, close } = await open(async (p) => {
      // Once the page's event stream is open no event is missed.
      streaming = p.waitForResponse((r) => r.url().endsWith('/shell/events'), { timeout: 15000 });
      await p.route('**/shell/call', async (route) => {
        if (method(route.request().postData()) !== 'State') return route.continue();
        await held;
        return route.fulfill(answer({ result: { phase: 'error', status: 'A late answer', home: '', startAtLogin: false } }));
      });
    });
    await streaming;
    await visible(heading(page, 'Loading…'), 'Loading… before any state');
    // A real state change: the service emits "state".
    await page.evaluate(async (name) => {
      const { Call } = await import('/shell/runtime.js');
      await Call(name, true);
    }, `${SERVICES}.SessionService.SetStartAtLogin`);
    await visible(heading(page, 'Connect this computer'), 'the event\'s state');
    release();
    await page.waitForTimeout(500);
    check(await page.getByText('A late answer').count() === 0, 'the late answer is dropped');
    await close();
  },

  // "connecting" with an error: a warn callout, "Try again" calling
  // Reconnect, and "Pause"; without an error the subtitle and "Pause" only.
  async connecting() {
    const state = {
      phase: 'connecting', status: 'Connecting to My workspace…', home: '/home/ann', startAtLogin: false,
      workspace: 'My workspace', computer: 'ann-laptop',
      error: 'Kelvane is running, but the host has not accepted this computer yet. Still trying…',
    };
    const { page, calls, close } = await open((p) => p.route('**/shell/call', (route) => {
      const name = method(route.request().postData());
      if (name === 'State') return route.fulfill(answer({ result: state }));
      if (name === 'Reconnect' || name === 'Pause') return route.fulfill(answer({ result: null }));
      return route.continue();
    }));
    await visible(heading(page, 'Connecting to My workspace…'), 'the connecting hero');
    // The busy sign turns once a second, and stands still when the user
    // asks for less motion.
    const spin = () => page.locator('.kv-hero .kv-spinner').evaluate((e) => {
      const st = getComputedStyle(e);
      return `${st.animationName} ${st.animationDuration} ${st.animationIterationCount}`;
    });
    check(/^\S+ 1s infinite$/.test(await spin()) && !(await spin()).startsWith('none'), 'spinner: ' + await spin());
    await page.emulateMedia({ reducedMotion: 'reduce' });
    check((await spin()).startsWith('none '), 'reduced motion: ' + await spin());
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await visible(page.locator('.kv-callout-warn[role=alert]').getByText(state.error), 'the warn callout');
    check(await page.getByText("Starting Kelvane's agent service on this computer.").count() === 0, 'no subtitle');
    await shots(page, 'main-connecting-slow');
    await button(page, 'Try again').click();
    await until(() => calls.includes('Reconnect'), 'Try again calls Reconnect');
    await visible(button(page, 'Pause'), 'Pause');

    delete state.error;
    await page.reload({ waitUntil: 'load' });
    await visible(page.getByText("Starting Kelvane's agent service on this computer."), 'the subtitle');
    await visible(button(page, 'Pause'), 'Pause');
    check(await button(page, 'Try again').count() === 0, 'no Try again without an error');
    check(await page.getByRole('alert').count() === 0, 'no callout without an error');
    await shots(page, 'main-connecting');
    await close();
  },

  // The settings screen's update check as it runs, fails and finds nothing,
  // and a permissions screen whose view cannot be read.
  async settingsfailures() {
    let checks = 0;
    let release = null;
    const { page, close } = await open((p) => p.route('**/shell/call', async (route) => {
      const name = method(route.request().postData());
      if (name === 'CheckForUpdates') {
        if (++checks === 1) {
          await new Promise((r) => { release = r; });
          return route.fulfill(answer({ error: 'update check: the feed answered 503' }));
        }
        return route.fulfill(answer({ result: { version: '1.1.12' } }));
      }
      if (name === 'Permissions') return route.fulfill(answer({ error: 'permissions: the policy file is not JSON' }));
      return route.continue();
    }));
    await button(page, 'Settings').click();
    await visible(page.getByText('Updates install by themselves when no agent is working.', { exact: true }), 'the idle hint');
    await button(page, 'Check for updates').click();
    const checking = button(page, 'Checking…');
    await visible(checking, 'Checking…');
    check(await checking.isDisabled(), 'no second check while one runs');
    const look = await checking.evaluate((e) => `${getComputedStyle(e).opacity} ${getComputedStyle(e).cursor}`);
    check(look === '0.5 not-allowed', 'a disabled button looks disabled: ' + look);
    check(await page.getByText('Looking for a newer version…', { exact: true }).count() === 1, 'the checking hint');
    await until(() => release, 'the check reached the shell');
    release();
    await visible(page.getByText("Couldn't check just now.", { exact: true }), 'the failed hint');
    await visible(page.getByRole('alert').getByText('update check: the feed answered 503'), 'the check error');
    await button(page, 'Check for updates').click();
    await visible(page.getByText("You're up to date.", { exact: true }), 'the current hint');
    await gone(page.getByRole('alert'), 'the check error after a good check');

    await page.getByRole('button', { name: /^Permissions/ }).click();
    await visible(heading(page, 'Permissions'), 'the permissions title');
    await visible(page.getByRole('alert').getByText('permissions: the policy file is not JSON'), 'the load error');
    await close();
  },

  // The phases the real flow does not stop in, with their hero, sign and buttons.
  async phases() {
    let state;
    const { page, calls, close } = await open((p) => p.route('**/shell/call', (route) => {
      const name = method(route.request().postData());
      if (name === 'State') return route.fulfill(answer({ result: state }));
      if (['Resume', 'Pause', 'Reconnect'].includes(name)) return route.fulfill(answer({ result: null }));
      return route.continue();
    }));
    const cases = [
      { phase: 'starting', status: 'Starting…', sign: '.kv-spinner', subtitle: null, buttons: [] },
      { phase: 'reconnecting', status: 'Reconnecting…', sign: '.kv-spinner',
        subtitle: 'The connection dropped. Kelvane is getting it back.', buttons: ['Pause'] },
      { phase: 'waiting-cli', status: 'Running from the terminal', sign: '.kv-dot-info',
        subtitle: 'Kelvane is running from the terminal — close it and the app takes over.', buttons: ['Pause'] },
      { phase: 'error', status: 'Kelvane stopped', error: 'The connection stopped: corund exited', sign: '.kv-dot-danger',
        subtitle: null, buttons: ['Try again'] },
    ];
    for (const c of cases) {
      state = { phase: c.phase, status: c.status, home: '/home/ann', startAtLogin: false, workspace: 'My workspace' };
      if (c.error) state.error = c.error;
      await page.reload({ waitUntil: 'load' });
      await visible(heading(page, c.status), c.phase + ' hero');
      check(await page.locator('.kv-hero ' + c.sign).count() === 1, c.phase + ' sign ' + c.sign);
      if (c.subtitle) check(await page.getByText(c.subtitle, { exact: true }).count() === 1, c.phase + ' subtitle');
      const shown = await page.locator('.kv-actions button').allTextContents();
      check(JSON.stringify(shown) === JSON.stringify(c.buttons), `${c.phase} buttons ${JSON.stringify(shown)}`);
      const signedIn = c.phase !== 'starting';
      check((await page.getByText('Agents can use your files in').count()) === (signedIn ? 1 : 0), c.phase + ' home line');
      if (c.error) {
        await visible(page.locator('.kv-callout-danger[role=alert]').getByText(c.error), 'the danger callout');
        await button(page, 'Try again').click();
        await until(() => calls.includes('Resume'), 'Try again in error calls Resume');
      }
      await shots(page, 'main-' + c.phase);
    }
    await close();
  },

  // Cards from a scripted list: the "Always allow" tooltip in its three
  // forms and an answer the service refuses.
  async cards() {
    const questions = [
      { id: 'q-always', agent: 'Ada', what: 'edit src/app.ts', why: 'fixes the build', action: 'edit',
        key: 'edit:src', always: 'Always allow edits in ~/src', askedAt: '2026-01-01T10:00:00Z', expiresAt: '2099-01-01T00:00:00Z' },
      { id: 'q-key', agent: 'Bo', what: 'run npm install', why: '', action: 'install', key: 'npm install',
        askedAt: '2026-01-01T10:00:01Z', expiresAt: '2099-01-01T00:00:00Z' },
      { id: 'q-none', agent: 'Cy', what: 'push to main', why: '', action: 'push',
        askedAt: '2026-01-01T10:00:02Z', expiresAt: '2099-01-01T00:00:00Z' },
    ];
    const { page, close } = await open((p) => p.route('**/shell/call', (route) =>
      method(route.request().postData()) === 'Approvals' ? route.fulfill(answer({ result: questions })) : route.continue()));
    const cards = page.getByRole('alertdialog', { name: 'Permission request' });
    await until(async () => (await cards.count()) === 3, 'three cards');
    const titles = [];
    for (let i = 0; i < 3; i++) titles.push(await button(cards.nth(i), 'Always allow').getAttribute('title'));
    check(titles[0] === 'Always allow edits in ~/src', `tooltip from always: ${titles[0]}`);
    check(titles[1] === "Don't ask again for npm install", `tooltip from key: ${titles[1]}`);
    check(titles[2] === null, `no tooltip: ${titles[2]}`);
    check((await cards.nth(0).textContent()).includes('Ada wants to edit src/app.ts — it fixes the build.'), 'card text');
    check((await cards.nth(1).textContent()).endsWith('Bo wants to run npm installAllow onceAlways allowDeny'),
          'no "— it" without why');
    await shots(page, 'approval-cards');
    // Signed out, the service has no approvals folder: it refuses.
    await button(cards.nth(0), 'Allow once').click();
    await visible(cards.nth(0).getByText("Kelvane isn't connected"), 'the refusal under the buttons');
    check(await button(cards.nth(0), 'Allow once').isEnabled(), 'the buttons come back');
    await close();
  },
};

async function main() {
  const run = scenarios[scenario];
  if (!run || !url) throw new Error('usage: node page_scenarios.cjs SCENARIO URL [PARAMS-JSON]');
  await run();
  process.stdout.write(`${scenario}: ok\n`);
}

main().catch((err) => {
  process.stderr.write(`${scenario}: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
