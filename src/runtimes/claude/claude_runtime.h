// The Claude Code runtime ("claude_code"): one Claude Code process per run
// in the project folder, the user's message on its standard input, its
// stream-json output turned into run events by ClaudeStreamTranslator.
//
// A run of a conversation (SessionKey set) holds the conversation's lease
// for the whole run, resumes the stored session, and starts a new
// conversation once when Claude Code no longer knows the stored one. Every
// process leads its own process group: a cancel ends the whole group, and
// whatever the program left running dies with the attempt.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtimes/claude/claude_seams.h"
#include "runtimes/runtime.h"
#include "subprocenv/subprocenv.h"

namespace runtimes {

class ClaudeSessionLease;
class ClaudeStreamTranslator;

// A per-run file and what deletes it when the attempt ends.
class RunFile {
 public:
  RunFile() = default;
  explicit RunFile(std::string path) : path_(std::move(path)) {}
  RunFile(RunFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  RunFile& operator=(RunFile&& o) noexcept;
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  ~RunFile();
  // Empty when there is no file.
  const std::string& path() const { return path_; }
  // Keeps the file: its path, which this no longer deletes.
  std::string Release();

 private:
  std::string path_;
};

class ClaudeCodeRuntime : public Runtime, public std::enable_shared_from_this<ClaudeCodeRuntime> {
 public:
  explicit ClaudeCodeRuntime(Config cfg, ClaudeOptions opts = {});
  std::string Name() const override { return "claude_code"; }
  base::Result<std::shared_ptr<RunHandle>> Start(const base::Context& ctx, const std::string& run_id,
                                                 const RunInput& input) override;

  const Config& config() const { return cfg_; }
  const ClaudeOptions& options() const { return opts_; }

  // The command line and per-run files of one attempt.
  std::vector<std::string> BuildArgs(const ClaudeSessionLease* lease, const std::string& mcp_path,
                                     const std::string& prompt_path, const std::string& settings_path,
                                     const RunInput& input) const;
  std::vector<std::string> PermissionArgs(const std::string& mcp_path, const std::string& settings_path,
                                          const std::vector<std::string>& read_tools) const;
  // Each written into dir, the run's own folder (empty: StateDir()).
  RunFile RunMCPConfig(const std::string& run_id, const std::string& agent_id, const std::string& credential,
                       const std::string& dir = "") const;
  std::string EnsureMCPConfig() const;
  RunFile PromptFile(const RunInput& input, const std::string& dir = "") const;
  RunFile SettingsFile(const std::string& dir = "") const;
  // The folder for per-run files, created when missing: the configured
  // one, else a folder of this user only.
  base::Result<std::string> StateDir() const;
  subprocenv::EnvList Env(const RunInput& input) const;

 private:
  // Whether the configured program's help lists flag.
  bool HelpHas(const std::string& flag) const;
  std::string HomeDir() const;

  Config cfg_;
  ClaudeOptions opts_;
};

// The constructor registered under "claude_code".
base::Result<std::shared_ptr<Runtime>> NewClaudeCodeRuntime(Config cfg, ClaudeOptions opts = {});

// The variable present and empty for the child, whatever the list held.
subprocenv::EnvList WithEmptyEnv(subprocenv::EnvList env, const std::string& name);
// "--allowedTools" value with the bridge's tools and the connector read tools.
std::string JoinAllowed(const std::vector<std::string>& read_tools);

constexpr const char* kChatBridgeServer = "kelvane-chat-bridge";

}  // namespace runtimes
