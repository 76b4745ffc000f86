/*
 * Reads the core.sshCommand setting that git sees in a project folder by running git config there,
 * started through the launcher's git-settings start so it gets that start's environment and
 * options. A missing git, an empty dir, a failed start, a failed read, a non-zero exit or an empty
 * answer each yield plain "ssh".
 */
#include "runtimes/acp/git_ssh_command.h"

#include <chrono>

#include "base/context.h"
#include "base/strings.h"
#include "platform/lookpath.h"
#include "runtimes/agent_launcher.h"
#include "platform/process.h"
#include "subprocenv/subprocenv.h"

namespace runtimes {

namespace {

constexpr auto kGitConfigTimeout = std::chrono::seconds(5);

}  // namespace

std::string GitSshCommandIn(const std::string& dir, const AgentLauncher* launcher) {
  const std::string fallback = "ssh";
  auto git = platform::LookPath("git");
  if (!git.ok() || dir.empty()) return fallback;
  auto start = BeginStart(launcher, StartKind::kGitSettings);
  if (!start.ok()) return fallback;
  platform::ProcessOptions opts;
  opts.argv = {*git, "config", "--get", "core.sshCommand"};
  opts.dir = dir;
  opts.env = start->env;
  start->Apply(opts);
  opts.stdout_mode = platform::Stdio::kPipe;
  opts.wait_delay = std::chrono::seconds(1);
  auto proc = platform::Process::Start(opts);
  if (!proc.ok()) return fallback;
  // The five-second context kills git if it hangs; cancel releases the timer once Wait has
  // returned.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGitConfigTimeout);
  (*proc)->KillOnDone(ctx);
  auto out = (*proc)->TakeStdout().ReadAll();
  auto status = (*proc)->Wait();
  cancel();
  (*proc)->Close();
  if (!out.ok() || !status.Success()) return fallback;
  std::string command(base::TrimSpace(*out));
  return command.empty() ? fallback : command;
}

}  // namespace runtimes
