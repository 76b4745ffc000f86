// Adapting the Claude Code command line to the program actually installed,
// and checking agent settings: which optional flags its help lists, whether
// an effort level can be passed on, which settings files a run may read,
// the model name form it expects, and the check every runtime applies to
// an agent's free-form extra arguments.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace runtimes {

// The program's "--help" output (standard output and error together, at
// most 15 s), cached per program path. A failed or timed-out probe is not
// kept for good: it is tried again once ClaudeHelpRetryAfter has passed, so
// one bad start does not strip every optional flag until the daemon
// restarts.
std::string ClaudeHelpText(const std::string& program);
constexpr std::chrono::seconds kHelpProbeTimeout{15};
extern std::chrono::milliseconds ClaudeHelpRetryAfter;  // 60 s
// Forgets every cached help text (tests).
void ResetClaudeHelpCache();

// Replaceable so tests can describe a program without running it.
extern std::function<bool(const std::string& program, const std::string& flag)> ClaudeHelpHas;
extern std::function<bool(const std::string& program)> ClaudeSupportsEffort;

// Fills the help cache for the Claude Code on the PATH (a task at daemon
// start).
void WarmClaudeHelp();

bool IsHomeDir(const std::string& dir);
// "local" for the home folder, else "project,local".
std::string ClaudeSettingSources(const std::string& working_dir);

bool ClaudeThirdPartyProvider(const std::string& provider);
// "anthropic/claude-opus-4.5" -> "claude-opus-4-5".
std::string NormalizeClaudeModel(const std::string& model);
std::string NormalizeClaudeModelFor(const std::string& provider, const std::string& model);

// The first unsafe entry of an agent's extra arguments, or an empty error.
base::Error ValidateExtraArgs(const std::vector<std::string>& args);

// Replaceable look-ups (tests).
extern std::function<std::string()> ClaudeHomeDir;

}  // namespace runtimes
