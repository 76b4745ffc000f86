// The page's own decisions: home-relative paths, the hero of each phase
// and the update hint's order of precedence.
import {alwaysTooltip, failureText, heroFor, shortenPath, updateHint} from '../../../src/desktopapp/frontend/src/logic.js';

describe('shortenPath', () => {
  test.each([
    ['C:\\Users\\ann', 'C:\\USERS\\ANN\\Projects', '~\\Projects'],
    ['C:\\Users\\ann', 'C:\\Users\\anna', 'C:\\Users\\anna'],
    ['C:\\Users\\ann', 'C:\\Users\\ann', '~'],
    ['/home/ann', '/home/ann/src/app', '~/src/app'],
    ['/home/ann', '/home/anna/src', '/home/anna/src'],
    ['/home/ann', '/HOME/Ann', '~'],
    ['/home/ann', '/home', '/home'],
    ['/home/ann', '/srv/home/ann', '/srv/home/ann'],
    ['', '/home/ann', '/home/ann'],
  ])('home %s, path %s -> %s', (home, path, want) => {
    expect(shortenPath(path, home)).toBe(want);
  });
});

describe('heroFor', () => {
  test.each([
    [{phase: 'starting', status: 'Starting…'}, 'Starting…', null, 'busy'],
    [{phase: 'signed-out', status: 'Signed out'}, 'Connect this computer',
      'Sign in to Kelvane so your agents can work with the files on this computer.', 'idle'],
    [{phase: 'signing-in', status: 'x'}, 'Signing in…',
      "Finish signing in in your browser. Kelvane connects as soon as you're done.", 'busy'],
    [{phase: 'connecting', status: 'Connecting…'}, 'Connecting…', "Starting Kelvane's agent service on this computer.", 'busy'],
    [{phase: 'connecting', status: 'Connecting…', error: 'slow'}, 'Connecting…', null, 'busy'],
    [{phase: 'reconnecting', status: 'R'}, 'R', 'The connection dropped. Kelvane is getting it back.', 'busy'],
    [{phase: 'reconnecting', status: 'R', error: 'slow'}, 'R', null, 'busy'],
    [{phase: 'running', status: 'Connected · W'}, 'Connected · W', null, 'ok'],
    [{phase: 'paused', status: 'Paused'}, 'Paused', "Agents can't reach this computer until you resume.", 'idle'],
    [{phase: 'waiting-cli', status: 'T'}, 'T', 'Kelvane is running from the terminal — close it and the app takes over.', 'info'],
    [{phase: 'error', status: 'Failed', error: 'e'}, 'Failed', null, 'danger'],
    [{phase: 'something-new', status: 'S'}, 'S', null, 'idle'],
  ])('%o', (state, title, subtitle, tone) => {
    expect(heroFor(state)).toEqual({title, subtitle, tone});
  });
});

describe('updateHint', () => {
  test.each([
    [{version: '1.1.12', ready: '1.2.0'}, 'failed', '1.2.0 is ready — it installs when no agent is working.'],
    [{version: '1.1.12', ready: '1.2.0'}, 'checking', '1.2.0 is ready — it installs when no agent is working.'],
    [{version: '1.1.12'}, 'checking', 'Looking for a newer version…'],
    [{version: '1.1.12'}, 'current', "You're up to date."],
    [{version: '1.1.12'}, 'failed', "Couldn't check just now."],
    [{version: '1.1.12'}, 'idle', 'Updates install by themselves when no agent is working.'],
    [null, 'idle', 'Updates install by themselves when no agent is working.'],
  ])('%o while %s', (info, check, want) => {
    expect(updateHint(info, check)).toBe(want);
  });
});

test('the "Always allow" tooltip: the always text, else the key, else none', () => {
  expect(alwaysTooltip({always: 'Always allow edits in ~/src', key: 'edit:/src'})).toBe('Always allow edits in ~/src');
  expect(alwaysTooltip({key: 'edit:/src'})).toBe("Don't ask again for edit:/src");
  expect(alwaysTooltip({})).toBeNull();
});

test('a failure shows an error message, else the value as text', () => {
  expect(failureText(new Error('boom'))).toBe('boom');
  expect(failureText('permissions: bad answer')).toBe('permissions: bad answer');
  expect(failureText(42)).toBe('42');
});
