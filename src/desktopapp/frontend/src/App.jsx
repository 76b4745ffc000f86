import {useCallback, useEffect, useRef, useState} from 'react';
import {Call, Events} from './bridge.js';
import {Button, Callout, Group, Hero, IconButton, Row, ScreenTitle, Segmented, Switch} from './components.jsx';
import {Icon} from './icons.jsx';
import {
  ACTIONS,
  actionLabel,
  alwaysTooltip,
  closingHint,
  failureText,
  heroFor,
  isSignedIn,
  isSlowAttempt,
  session,
  settings,
  shell,
  shortenPath,
  updateHint,
} from './logic.js';

// Runs one action at a time for a screen: its name while it runs, and the
// text of the last failure.
function useRunner() {
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);
  const run = useCallback(async (name, method, ...args) => {
    setBusy(name);
    setError(null);
    try {
      return {ok: true, result: await Call(method, ...args)};
    } catch (failure) {
      setError(failureText(failure));
      return {ok: false};
    } finally {
      setBusy(null);
    }
  }, []);
  return {busy, error, run};
}

function Page({children}) {
  return <div className="kv-page">{children}</div>;
}

export function App() {
  const [state, setState] = useState(null);
  const [loadError, setLoadError] = useState(null);
  const [screen, setScreen] = useState('main');
  const [approvals, setApprovals] = useState([]);
  // Until the shell says otherwise, the tray is there, as on most desktops.
  const [hasTray, setHasTray] = useState(true);
  // The window was opened again to ask whether to keep running.
  const [closeQuestion, setCloseQuestion] = useState(false);
  // A "state" event is newer than any answer still on its way.
  const stateEventSeen = useRef(false);

  const loadState = useCallback(() => {
    Call(session('State')).then(
      (answer) => {
        if (!stateEventSeen.current) setState(answer);
      },
      (failure) => setLoadError(failureText(failure)),
    );
  }, []);

  useEffect(() => {
    const offState = Events.On('state', (event) => {
      stateEventSeen.current = true;
      setState(event.data);
      setLoadError(null);
    });
    loadState();
    const offApprovals = Events.On('approvals', (event) => setApprovals(event.data || []));
    Call(settings('Approvals')).then(
      (list) => setApprovals(list || []),
      () => {},
    );
    Call(shell('Info')).then(
      (info) => {
        setHasTray(!info || info.tray !== false);
        setCloseQuestion(Boolean(info && info.closeQuestion));
      },
      () => {},
    );
    // A panel that starts or stops later.
    const offShell = Events.On('shell', (event) => setHasTray(!event.data || event.data.tray !== false));
    return () => {
      offState();
      offApprovals();
      offShell();
    };
  }, [loadState]);

  if (closeQuestion) return <CloseQuestion onKeep={() => setCloseQuestion(false)} />;

  if (!state) {
    if (loadError) {
      return (
        <Page>
          <Hero tone="danger" title="Can't reach Kelvane" subtitle="The app's background service didn't answer." />
          <Callout tone="danger">{loadError}</Callout>
          <Button
            onClick={() => {
              setLoadError(null);
              loadState();
            }}
          >
            Try again
          </Button>
        </Page>
      );
    }
    return (
      <Page>
        <Hero tone="busy" title="Loading…" />
      </Page>
    );
  }

  return (
    <Page>
      {screen === 'main' ? (
        <header className="kv-top">
          <IconButton icon="gear" label="Settings" onClick={() => setScreen('settings')} />
        </header>
      ) : null}
      {approvals.length > 0 ? (
        <div className="kv-approvals">
          {approvals.map((q) => (
            <ApprovalCard key={q.id} question={q} />
          ))}
        </div>
      ) : null}
      {screen === 'main' ? <MainScreen state={state} hasTray={hasTray} /> : null}
      {screen === 'settings' ? (
        <SettingsScreen
          state={state}
          onBack={() => setScreen('main')}
          onPermissions={() => setScreen('permissions')}
          onSignedOut={() => setScreen('main')}
        />
      ) : null}
      {screen === 'permissions' ? <PermissionsScreen onBack={() => setScreen('settings')} /> : null}
    </Page>
  );
}

// Asked once the window was closed on a desktop without a tray: nothing
// would show that Kelvane still runs.
function CloseQuestion({onKeep}) {
  const {busy, error, run} = useRunner();
  return (
    <Page>
      <main className="kv-screen">
        <Hero
          tone="info"
          title="Keep Kelvane running?"
          subtitle="Kelvane keeps this computer connected while its window is closed. There's no tray here: open it again from your applications menu."
        />
        {error ? <Callout tone="danger">{error}</Callout> : null}
        <div className="kv-actions">
          <Button
            disabled={Boolean(busy)}
            onClick={() => {
              // Where the window cannot close itself, it shows the main screen.
              onKeep();
              window.close();
            }}
          >
            Keep running
          </Button>
          <Button
            variant="secondary"
            disabled={Boolean(busy)}
            onClick={async () => {
              if ((await run('quit', shell('Quit'))).ok) window.close();
            }}
          >
            Quit Kelvane
          </Button>
        </div>
      </main>
    </Page>
  );
}

function ApprovalCard({question}) {
  const [answering, setAnswering] = useState(false);
  const [error, setError] = useState(null);
  const answer = (choice) => {
    setAnswering(true);
    setError(null);
    // On success the card stays as it is until the next list leaves it out.
    Call(settings('AnswerApproval'), question.id, choice).catch((failure) => {
      setError(failureText(failure));
      setAnswering(false);
    });
  };
  const tooltip = alwaysTooltip(question);
  return (
    <div className="kv-card" role="alertdialog" aria-label="Permission request">
      <div className="kv-card-body">
        <Icon name="shield" className="kv-card-icon" />
        <p className="kv-card-text">
          <strong>{question.agent}</strong>
          {' wants to '}
          <code className="kv-mono">{question.what}</code>
          {question.why ? ` — it ${question.why}.` : null}
        </p>
      </div>
      <div className="kv-card-buttons">
        <Button small disabled={answering} onClick={() => answer('once')}>
          Allow once
        </Button>
        <Button small variant="secondary" disabled={answering} title={tooltip || undefined} onClick={() => answer('always')}>
          Always allow
        </Button>
        <Button small variant="ghost" disabled={answering} onClick={() => answer('deny')}>
          Deny
        </Button>
      </div>
      {error ? <p className="kv-card-error">{error}</p> : null}
    </div>
  );
}

function MainScreen({state, hasTray}) {
  const {busy, error, run} = useRunner();
  const hero = heroFor(state);
  const signedIn = isSignedIn(state.phase);
  const slow = isSlowAttempt(state);
  const phase = state.phase;
  return (
    <main className="kv-screen">
      <Hero tone={hero.tone} title={hero.title} subtitle={hero.subtitle} />
      {signedIn && state.home ? (
        <p className="kv-home">
          Agents can use your files in{' '}
          <span className="kv-mono" title={state.home}>
            {state.home}
          </span>
        </p>
      ) : null}
      {signedIn && (state.workspace || state.computer) ? (
        <dl className="kv-details">
          {state.workspace ? (
            <div className="kv-detail">
              <dt>Workspace</dt>
              <dd className="kv-ellipsis" title={state.workspace}>
                {state.workspace}
              </dd>
            </div>
          ) : null}
          {state.computer ? (
            <div className="kv-detail">
              <dt>Computer</dt>
              <dd className="kv-ellipsis" title={state.computer}>
                {state.computer}
              </dd>
            </div>
          ) : null}
        </dl>
      ) : null}
      {state.notice ? (
        <Callout tone="info" polite>
          {state.notice}
        </Callout>
      ) : null}
      {state.error ? <Callout tone={slow ? 'warn' : 'danger'}>{state.error}</Callout> : null}
      {error ? <Callout tone="danger">{error}</Callout> : null}
      <div className="kv-actions">
        {phase === 'signed-out' ? (
          <Button disabled={Boolean(busy)} onClick={() => run('sign-in', session('SignIn'))}>
            Sign in
          </Button>
        ) : null}
        {phase === 'signing-in' ? (
          <>
            <Button
              variant="secondary"
              icon="external"
              disabled={!state.signInUrl}
              onClick={() => run('open-page', session('OpenSignInPage'))}
            >
              Open the page again
            </Button>
            <Button variant="ghost" onClick={() => run('cancel', session('CancelSignIn'))}>
              Cancel
            </Button>
          </>
        ) : null}
        {phase === 'paused' || phase === 'error' ? (
          <Button icon="retry" disabled={Boolean(busy)} onClick={() => run('resume', session('Resume'))}>
            {phase === 'paused' ? 'Resume' : 'Try again'}
          </Button>
        ) : null}
        {slow ? (
          <Button icon="retry" disabled={Boolean(busy)} onClick={() => run('reconnect', session('Reconnect'))}>
            {busy === 'reconnect' ? 'Trying again…' : 'Try again'}
          </Button>
        ) : null}
        {['running', 'connecting', 'reconnecting', 'waiting-cli'].includes(phase) ? (
          <Button variant="secondary" icon="pause" disabled={Boolean(busy)} onClick={() => run('pause', session('Pause'))}>
            {busy === 'pause' ? 'Pausing…' : 'Pause'}
          </Button>
        ) : null}
      </div>
      <footer className="kv-footer kv-hint">{closingHint(hasTray)}</footer>
    </main>
  );
}

function SettingsScreen({state, onBack, onPermissions, onSignedOut}) {
  const {busy, error, run} = useRunner();
  const [info, setInfo] = useState(null);
  const [check, setCheck] = useState('idle');
  const [checkError, setCheckError] = useState(null);

  useEffect(() => {
    let open = true;
    Call(settings('Updates')).then(
      (answer) => {
        if (open && answer) setInfo(answer);
      },
      () => {},
    );
    const off = Events.On('updates', (event) => setInfo(event.data));
    return () => {
      open = false;
      off();
    };
  }, []);

  const checkNow = async () => {
    setCheck('checking');
    setCheckError(null);
    try {
      const answer = await Call(settings('CheckForUpdates'));
      setInfo(answer);
      setCheck(answer && answer.ready ? 'idle' : 'current');
    } catch (failure) {
      setCheck('failed');
      setCheckError(failureText(failure));
    }
  };

  const ready = info && info.ready;
  return (
    <main className="kv-screen">
      <ScreenTitle title="Settings" onBack={onBack} />
      <Group title="General">
        <Row label="Start at login">
          <Switch
            label="Start at login"
            checked={Boolean(state.startAtLogin)}
            disabled={Boolean(busy)}
            onClick={() => run('start-at-login', session('SetStartAtLogin'), !state.startAtLogin)}
          />
        </Row>
        <button type="button" className="kv-row kv-row-button" onClick={onPermissions}>
          <Icon name="shield" />
          <span className="kv-row-text">
            <span className="kv-row-label">Permissions</span>
            <span className="kv-hint">What agents can do on this computer</span>
          </span>
          <Icon name="chevron-right" />
        </button>
      </Group>
      <Group title="Updates">
        <Row label={'Kelvane ' + (info && info.version ? info.version : '')} hint={updateHint(info, check)}>
          {ready ? (
            <Button small disabled={Boolean(busy)} onClick={() => run('restart', settings('RestartToUpdate'))}>
              Restart to update
            </Button>
          ) : (
            <Button small variant="secondary" disabled={check === 'checking'} onClick={checkNow}>
              {check === 'checking' ? 'Checking…' : 'Check for updates'}
            </Button>
          )}
        </Row>
      </Group>
      {checkError ? <Callout tone="danger">{checkError}</Callout> : null}
      {isSignedIn(state.phase) ? (
        <Group title="Account">
          <Row label={state.account || 'Signed in'} labelTitle={state.account || 'Signed in'}>
            <Button
              small
              variant="secondary"
              disabled={Boolean(busy)}
              onClick={async () => {
                const done = await run('sign-out', session('SignOut'));
                if (done.ok) onSignedOut();
              }}
            >
              Sign out
            </Button>
          </Row>
        </Group>
      ) : null}
      {error ? <Callout tone="danger">{error}</Callout> : null}
    </main>
  );
}

const LEVELS = [
  {value: 'allow', label: 'Allow'},
  {value: 'ask', label: 'Ask'},
  {value: 'block', label: 'Block'},
];

function PermissionsScreen({onBack}) {
  const [view, setView] = useState(null);
  const [loadError, setLoadError] = useState(null);
  // The last failure and the part of the screen whose control caused it,
  // where it is shown: 'actions', 'folders', 'blocked', 'always' or 'restore'.
  const [error, setError] = useState(null);
  const fail = (where, failure) => setError({where, text: failureText(failure)});
  const errorAt = (where) =>
    error && error.where === where ? <Callout tone="danger">{error.text}</Callout> : null;
  const [saving, setSaving] = useState(0);
  // The view shown now, for answers that arrive after a dialog.
  const shown = useRef(null);
  const show = useCallback((next) => {
    shown.current = next;
    setView(next);
  }, []);

  useEffect(() => {
    Call(settings('Permissions')).then(show, (failure) => setLoadError(failureText(failure)));
  }, [show]);

  const save = async (where, next) => {
    show(next);
    setSaving((n) => n + 1);
    setError(null);
    try {
      const answer = await Call(settings('SetPermissions'), next);
      if (answer) show(answer);
    } catch (failure) {
      fail(where, failure);
      try {
        show(await Call(settings('Permissions')));
      } catch {
        // the file's state stays unknown; the error above says why
      }
    } finally {
      setSaving((n) => n - 1);
    }
  };

  const addFolder = async (list, title) => {
    try {
      const path = await Call(settings('ChooseFolder'), title);
      if (!path) return;
      const current = shown.current;
      if (current[list].includes(path)) return;
      await save(list, {...current, [list]: [...current[list], path]});
    } catch (failure) {
      fail(list, failure);
    }
  };

  if (!view) {
    return (
      <main className="kv-screen">
        <ScreenTitle title="Permissions" onBack={onBack} />
        {loadError ? <Callout tone="danger">{loadError}</Callout> : <p className="kv-hint">Loading…</p>}
      </main>
    );
  }

  const home = view.home;
  const folderRow = (path, icon, list, removable) => {
    const short = shortenPath(path, home);
    const isHome = short === '~';
    return (
      <Row
        key={list + path}
        icon={icon}
        mono
        label={isHome ? path : short}
        labelTitle={path}
        hint={isHome ? 'Your home folder' : null}
      >
        {removable ? (
          <IconButton
            icon="x"
            small
            label={'Remove ' + path}
            onClick={() => save(list, {...view, [list]: view[list].filter((p) => p !== path)})}
          />
        ) : null}
      </Row>
    );
  };

  return (
    <main className="kv-screen" aria-busy={saving > 0}>
      <ScreenTitle title="Permissions" onBack={onBack} />
      <p className="kv-intro">
        What agents may do on this computer. Changes apply from their next step. <strong>Ask</strong> puts the
        question in the chat, your inbox and this app; no answer in 10 minutes means no.
      </p>
      <Group title="What agents may do">
        {ACTIONS.map((a) => (
          <Row key={a.id} label={a.label} hint={a.hint}>
            <Segmented
              label={a.label}
              value={view.actions[a.id]}
              options={LEVELS}
              onChoose={(level) => save('actions', {...view, actions: {...view.actions, [a.id]: level}})}
            />
          </Row>
        ))}
      </Group>
      {errorAt('actions')}
      <Group title="Folders agents can use">
        {view.folders.map((p) => folderRow(p, 'folder', 'folders', view.folders.length > 1))}
        <button
          type="button"
          className="kv-row kv-row-button"
          onClick={() => addFolder('folders', 'Choose a folder agents can use')}
        >
          <Icon name="plus" />
          <span className="kv-row-label">Add a folder</span>
        </button>
      </Group>
      {errorAt('folders')}
      <Group title="Always off limits">
        {view.blocked.map((p) => folderRow(p, 'lock', 'blocked', true))}
        <button
          type="button"
          className="kv-row kv-row-button"
          onClick={() => addFolder('blocked', 'Choose a folder to keep agents out of')}
        >
          <Icon name="plus" />
          <span className="kv-row-label">Keep agents out of a folder</span>
        </button>
      </Group>
      {errorAt('blocked')}
      {view.always.length > 0 ? (
        <Group title="Always allowed (your answers)">
          {view.always.map((rule, i) => (
            <Row
              key={i + rule.action + rule.match}
              label={actionLabel(rule.action)}
              hint={shortenPath(rule.match, home)}
              hintTitle={rule.match}
            >
              <IconButton
                icon="x"
                small
                label="Ask again"
                onClick={() => save('always', {...view, always: view.always.filter((_, j) => j !== i)})}
              />
            </Row>
          ))}
        </Group>
      ) : null}
      {errorAt('always')}
      <p className="kv-hint">
        Commands are checked by what they say: a script that deletes files by itself counts as running a command.
      </p>
      <Button
        variant="ghost"
        onClick={() => {
          setError(null);
          Call(settings('RestoreDefaultPermissions')).then(
            (answer) => {
              if (answer) show(answer);
            },
            (failure) => fail('restore', failure),
          );
        }}
      >
        Restore defaults
      </Button>
      {errorAt('restore')}
    </main>
  );
}
