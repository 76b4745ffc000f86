// The commands of desktop-dev, the test program that drives the desktop's
// services from the command line until the desktop program exists. Each
// takes the words after its name and returns the exit code: 0 done, 1
// failed (the error on standard error), 2 a usage error.
#pragma once

#include <string>
#include <vector>

namespace desktopdev {

using Args = std::vector<std::string>;

// config: the resolved profile and issuer, or the configuration error.
int ConfigCommand(const Args& args);
// keychain get ACCOUNT | set ACCOUNT VALUE | delete ACCOUNT: the desktop's
// token store (the credential store and the file in the user's home).
int KeychainCommand(const Args& args);
// log LEVEL MESSAGE [KEY=VALUE]...: one record through the desktop's
// process-wide logger, set up from the environment as the desktop sets it up.
int LogCommand(const Args& args);
// auth-header HEADER: the debug record of a bearer header handed out.
int AuthHeaderCommand(const Args& args);
// login COMMAND [ARG]...: the browser sign-in; the authorization URL is
// shown by running COMMAND ARG... URL.
int LoginCommand(const Args& args);
// bearer [CALLERS]: the bearer header, asked for by CALLERS callers at once
// (1 by default), one line each.
int BearerCommand(const Args& args);
// logout: revokes the session at the issuer and deletes the stored tokens.
int LogoutCommand(const Args& args);
// fingerprint: this device's fingerprint, creating the key files when missing.
int FingerprintCommand(const Args& args);
// start [--auto-create] [--server ID] ...: a daemon for the signed-in user's
// workspace (the home folder unless --project-root), started or found live;
// the daemon outlives this command.
int StartCommand(const Args& args);
// supervise ...: start, then supervise the daemon until SIGINT or SIGTERM,
// one line per event.
int SuperviseCommand(const Args& args);
// session [--link LINK] COMMAND [ARG]...: the desktop's session service,
// every state it emits printed as a JSON line, driven by one command a line
// on standard input (sign-in, cancel, link TEXT, pause, resume, reconnect,
// sign-out, autostart on|off, stop); pages open through COMMAND ARG... URL.
int SessionCommand(const Args& args);

// approvals [--server ID] list | watch | answer ID ANSWER: the open
// permission questions of the daemon that start runs; watch prints one line
// per report ("approvals" and the list) and per notification ("notify" and
// the question) until SIGINT or SIGTERM.
int ApprovalsCommand(const Args& args);
// permissions show | set FILE | restore: the policy as the page edits it.
int PermissionsCommand(const Args& args);
// update check | install [--show] | waiting | start: one check of the
// release feed, the check followed by the installer's start, the installer
// a start would run, or the desktop's start (which runs it).
int UpdateCommand(const Args& args);

}  // namespace desktopdev
