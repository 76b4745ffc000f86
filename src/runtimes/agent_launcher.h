// The one place that decides how a program started for an agent runs: the
// runs (Claude Code, ACP agents, OpenCode), the probes, the one-shot model
// calls and cloudflared. Each start gets
//   - the sandbox (platform/confinement.h), unless its kind is one of the
//     named exceptions in StartKindRules();
//   - a private folder of its own under the daemon's state root (0700, a
//     random name made exclusively, removed with everything in it when the
//     start ends), where its files go (a run's MCP servers, prompt and
//     settings; the OpenCode serve process's shell; a probe's folder);
//   - a view of the state root in which everything is hidden but its own
//     folder, read-only: no start reads another run's credential or
//     replaces a file another start trusts;
//   - the allow-listed environment (subprocenv::FromParent()).
//
//   auto start = BeginStart(cfg.Launcher.get(), StartKind::kClaudeRun);
//   if (!start.ok()) return start.error();
//   write the run's files into start->dir() ...
//   platform::ProcessOptions opts;
//   opts.env = start->env;             // plus what the run adds
//   start->Apply(opts);                // the sandbox showing only start->dir()
//   keep *start until the process has ended: its folder goes with it.
//
// A null launcher (a runtimes::Config as unit tests build it, or a daemon
// that built none) means "no sandbox available": every start runs
// unconfined, still with a private folder of its own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/confinement.h"
#include "platform/process.h"
#include "subprocenv/subprocenv.h"

namespace runtimes {

// Every kind of program the daemon starts for an agent, or with files an
// agent could have written, and the user's own actions started beside them.
enum class StartKind {
  kClaudeRun,           // a Claude Code run
  kACPRun,              // a run of an ACP agent (Gemini CLI, ...)
  kOpenCodeServe,       // the shared OpenCode serve process
  kOpenCodeMint,        // the short-lived serve process that mints a session
  kOpenCodeStandalone,  // an OpenCode runtime with a serve process of its own
  kHelpProbe,           // "program --help"
  kModelProbe,          // an ACP agent started to list its models
  kSummary,             // the one-shot call that summarises a long reply
  kCoordinatorPick,     // the coordinator's one-shot pick
  kPlannerSignIn,       // the planner's one-shot call with the user's sign-in
  kCloudflared,         // the tunnel program, from a cache the daemon fills
  kGitSettings,         // git reading a project's settings for a run
  kDashboardTerminal,   // a terminal the user opens on the dashboard
  kDashboardGit,        // a git command the user runs from the dashboard
};

struct StartKindRule {
  StartKind kind;
  std::string_view name;
  bool confined;
  // Why a kind runs outside the sandbox; empty for every confined kind.
  std::string_view unconfined_because;
};

// Every kind, each once, in the order of the enum.
const std::vector<StartKindRule>& StartKindRules();
const StartKindRule& RuleOf(StartKind kind);

// A start's private folder; removed, with all in it, when the last owner
// lets go of it.
class StartFolder {
 public:
  explicit StartFolder(std::string path) : path_(std::move(path)) {}
  ~StartFolder();
  StartFolder(const StartFolder&) = delete;
  StartFolder& operator=(const StartFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
};

// What one start runs under. Keep it (or its folder) until the process
// has ended.
struct AgentStart {
  StartKind kind = StartKind::kClaudeRun;
  std::shared_ptr<StartFolder> folder;
  // Null: unconfined (a named exception, or no sandbox on this computer).
  std::shared_ptr<const platform::Confinement> confinement;
  // The allow-listed environment the start builds on.
  subprocenv::EnvList env;
  // A program that runs "fence PROGRAM ARGS..." (platform/process_fence.h):
  // what a confined start runs on behalf of others (the commands of an
  // OpenCode serve process) goes through it, so that it cannot read the
  // starter's environment. Empty when unconfined or none was given.
  std::string fence;

  const std::string& dir() const { return folder->path(); }
  // Puts the start's confinement on opts (argv, dir and env stay the
  // caller's).
  void Apply(platform::ProcessOptions& opts) const { opts.confinement = confinement; }
  // The command line the process layer would run for argv: the wrapper's
  // when confined.
  std::vector<std::string> CommandLine(const std::vector<std::string>& argv) const;
};

class AgentLauncher {
 public:
  // confinement: null when unavailable on this computer. state_root: the
  // daemon's state folder (PrivateStateDir()), made and checked by the
  // caller; its identity (device, inode) is remembered here. fence: the
  // program that runs "fence PROGRAM ARGS..." (the daemon's own); empty for
  // none.
  static base::Result<std::shared_ptr<const AgentLauncher>> New(
      std::shared_ptr<const platform::Confinement> confinement, std::string state_root, std::string fence = "");

  // A new start of kind: its folder made, its confinement and environment
  // decided. Refused when the state root is no longer the folder it was
  // (moved aside and made anew).
  base::Result<AgentStart> Begin(StartKind kind) const;

  const std::string& state_root() const { return root_; }
  // The sandbox every confined start is built from; null when unavailable.
  const std::shared_ptr<const platform::Confinement>& confinement() const { return confinement_; }

 private:
  AgentLauncher(std::shared_ptr<const platform::Confinement> confinement, std::string root, std::string fence,
                dev_t dev, ino_t ino)
      : confinement_(std::move(confinement)), root_(std::move(root)), fence_(std::move(fence)), dev_(dev), ino_(ino) {}
  std::shared_ptr<const platform::Confinement> confinement_;
  std::string root_;
  std::string fence_;
  dev_t dev_;
  ino_t ino_;
};

// launcher->Begin(kind); without a launcher, an unconfined start whose
// folder lies in fallback_root (PrivateStateDir() when empty).
base::Result<AgentStart> BeginStart(const AgentLauncher* launcher, StartKind kind,
                                    const std::string& fallback_root = "");

// A new private folder (0700, made exclusively with a random name) in the
// folder open as root_fd, whose path is root.
base::Result<std::shared_ptr<StartFolder>> MakeStartFolder(int root_fd, const std::string& root);

}  // namespace runtimes
