// Adapting the Claude Code command line to the program actually installed,
// and checking agent settings: which optional flags its help lists, whether
// an effort level can be passed on, which settings files a run may read,
// the model name form it expects, and the check every runtime applies to
// an agent's free-form extra arguments.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "runtimes/program_help.h"

namespace runtimes {

// Whether the Claude Code program (empty: "claude") takes an effort level;
// says once per program in the log when it does not.
bool ClaudeSupportsEffort(ProgramHelp& help, const std::string& program);

// Fills the help cache for the Claude Code on the PATH (a task at daemon
// start).
void WarmClaudeHelp(ProgramHelp& help);

// Whether dir is the home folder (the user's home, as given).
bool IsHomeDir(const std::string& dir, const std::string& home);
// "local" for the home folder, else "project,local".
std::string ClaudeSettingSources(const std::string& working_dir, const std::string& home);

bool ClaudeThirdPartyProvider(const std::string& provider);
// "anthropic/claude-opus-4.5" -> "claude-opus-4-5".
std::string NormalizeClaudeModel(const std::string& model);
std::string NormalizeClaudeModelFor(const std::string& provider, const std::string& model);

// The first unsafe entry of an agent's extra arguments, or an empty error.
base::Error ValidateExtraArgs(const std::vector<std::string>& args);

}  // namespace runtimes
