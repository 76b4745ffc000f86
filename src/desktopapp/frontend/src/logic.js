// What the page decides by itself: the hero of each phase, the update
// hint, home-relative paths and the texts of a failure. No React here, so
// these can be checked on their own.

export const SERVICES = 'kelvane/desktop/services';
export const session = (method) => `${SERVICES}.SessionService.${method}`;
export const settings = (method) => `${SERVICES}.SettingsService.${method}`;
// The window shell's own methods: Info ({tray, closeQuestion}) and Quit.
export const shell = (method) => `kelvane/desktop/shell.ShellService.${method}`;

// The main screen's footer: where the program is once the window closes.
export function closingHint(hasTray) {
  return hasTray
    ? 'Closing this window keeps Kelvane running in the tray.'
    : 'When you close this window, Kelvane asks whether to keep running.';
}

// The text of a failed call: an error's message, else the value as text.
export function failureText(failure) {
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

export function isSignedIn(phase) {
  return phase !== 'starting' && phase !== 'signed-out' && phase !== 'signing-in';
}

// A connection attempt that is taking long: still connecting, with an error.
export function isSlowAttempt(state) {
  return (state.phase === 'connecting' || state.phase === 'reconnecting') && Boolean(state.error);
}

// The main screen's hero: title, subtitle (or null) and tone.
export function heroFor(state) {
  const status = state.status || '';
  const error = Boolean(state.error);
  switch (state.phase) {
    case 'starting':
      return {title: status, subtitle: null, tone: 'busy'};
    case 'signed-out':
      return {
        title: 'Connect this computer',
        subtitle: 'Sign in to Kelvane so your agents can work with the files on this computer.',
        tone: 'idle',
      };
    case 'signing-in':
      return {
        title: 'Signing in…',
        subtitle: "Finish signing in in your browser. Kelvane connects as soon as you're done.",
        tone: 'busy',
      };
    case 'connecting':
      return {title: status, subtitle: error ? null : "Starting Kelvane's agent service on this computer.", tone: 'busy'};
    case 'reconnecting':
      return {title: status, subtitle: error ? null : 'The connection dropped. Kelvane is getting it back.', tone: 'busy'};
    case 'running':
      return {title: status, subtitle: null, tone: 'ok'};
    case 'paused':
      return {title: status, subtitle: "Agents can't reach this computer until you resume.", tone: 'idle'};
    case 'waiting-cli':
      return {title: status, subtitle: 'Kelvane is running from the terminal — close it and the app takes over.', tone: 'info'};
    case 'error':
      return {title: status, subtitle: null, tone: 'danger'};
    default:
      return {title: status, subtitle: null, tone: 'idle'};
  }
}

// The hint beside the version; the first that applies wins.
// check: 'idle', 'checking', 'current' or 'failed'.
export function updateHint(info, check) {
  const ready = info && info.ready;
  if (ready) return `${ready} is ready — it installs when no agent is working.`;
  if (check === 'checking') return 'Looking for a newer version…';
  if (check === 'current') return "You're up to date.";
  if (check === 'failed') return "Couldn't check just now.";
  return 'Updates install by themselves when no agent is working.';
}

// A path under the home folder as "~" and the rest; letter case is ignored
// (Windows paths), and only a whole folder name matches.
export function shortenPath(path, home) {
  if (!home || path.length < home.length) return path;
  if (path.slice(0, home.length).toLowerCase() !== home.toLowerCase()) return path;
  const next = path.charAt(home.length);
  if (next !== '' && next !== '/' && next !== '\\') return path;
  return '~' + path.slice(home.length);
}

// The "Always allow" button's tooltip, or null for none.
export function alwaysTooltip(question) {
  if (question.always) return question.always;
  if (question.key) return "Don't ask again for " + question.key;
  return null;
}

export const ACTIONS = [
  {id: 'edit', label: 'Edit & create files', hint: 'Change files in the folders below'},
  {id: 'delete', label: 'Delete files', hint: 'rm, del, Remove-Item, and deleting with a tool'},
  {id: 'run', label: 'Run commands', hint: 'Terminal commands and scripts'},
  {id: 'internet', label: 'Use the internet', hint: 'Web pages, searches, curl and downloads'},
  {id: 'install', label: 'Install software', hint: 'npm, pip, winget and other installers'},
  {id: 'push', label: 'Push code', hint: 'git push'},
];

export function actionLabel(id) {
  const found = ACTIONS.find((a) => a.id === id);
  return found ? found.label : id;
}
