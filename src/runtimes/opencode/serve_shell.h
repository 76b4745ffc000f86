// The shell OpenCode runs its agents' commands with. OpenCode hands every
// command the serve process's own environment, so the serve process is
// given, as its SHELL, a small script that first drops what only the serve
// process may know (its password, the chat bridge's credential and address,
// the connector secrets) and then runs the real shell.
#pragma once

#include <string>

#include "base/result.h"

namespace runtimes {

// The script's text: the variables dropped, then the real shell run with
// the script's arguments; behind the fence when one is given (a program
// that runs "fence PROGRAM ARGS...", platform/process_fence.h), since the
// serve process's own environment, which keeps what the script drops, is
// otherwise readable to its commands through /proc.
std::string ServeShellScript(const std::string& real_shell, const std::string& fence = "");

// The shell the script runs: the daemon's own SHELL when it names a shell
// file OpenCode would take (not fish or nu), else bash on PATH, else
// /bin/sh.
std::string RealShellForServe();

// Writes the script, executable, as "opencode-shell" in the private folder
// dir and returns its path.
base::Result<std::string> WriteServeShell(const std::string& dir, const std::string& real_shell,
                                          const std::string& fence = "");

}  // namespace runtimes
