// Short model calls that need no tools and no conversation (the
// coordinator's pick, chat summaries, the planner), answered by Claude Code
// in print mode with the user's own sign-in: one process per call, the
// prompt on standard input, plain text back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "runtimes/agent_launcher.h"

namespace runtimes {

struct ClaudeOneShotRequest {
  std::string Model;
  std::string Provider;      // only to normalise the model name
  std::string SystemPrompt;  // replaces Claude Code's own when set
  std::string Prompt;        // required
  // The call is a start of Kind through Launcher (agent_launcher.h): it runs
  // in a folder of its own, confined. Without a launcher (no sandbox
  // available) it runs unconfined, its folder made under StateDir
  // (PrivateStateDir() when empty).
  std::shared_ptr<const AgentLauncher> Launcher;
  StartKind Kind = StartKind::kSummary;
  std::string StateDir;
};

// Runs program with args in dir with env, stdin on standard input, under
// confinement (null: unconfined); returns standard output.
using OneShotRunner = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
    const std::string& dir, const std::vector<std::string>& env, const std::string& stdin_text,
    const std::shared_ptr<const platform::Confinement>& confinement)>;

// Finds a program on the PATH.
using LookPathFunc = std::function<base::Result<std::string>(const std::string& name)>;

// Where a one-shot call finds Claude Code and how it runs it; the empty
// defaults are the real ones (platform::LookPath, RunOneShotProcess).
struct OneShotProgram {
  LookPathFunc LookPath;
  OneShotRunner Runner;
};

std::vector<std::string> ClaudeOneShotArgs(const ClaudeOneShotRequest& req);
// Whether Claude Code is on the PATH as program looks it up.
bool ClaudeOneShotAvailable(const OneShotProgram& program);
// The answer, trimmed.
base::Result<std::string> ClaudeOneShot(const base::Context& ctx, const OneShotProgram& program,
                                        const ClaudeOneShotRequest& req);
base::Result<std::string> RunOneShotProcess(const base::Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args, const std::string& dir,
                                            const std::vector<std::string>& env, const std::string& stdin_text,
                                            const std::shared_ptr<const platform::Confinement>& confinement);

}  // namespace runtimes
