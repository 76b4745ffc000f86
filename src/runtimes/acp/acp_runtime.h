// The ACP runtimes: one turn of an agent that speaks the Agent Client
// Protocol (Codex, Gemini CLI, Cursor CLI, Copilot CLI, Kimi Code, Pi), one
// runtime per catalogue entry. A run starts the agent program in the
// project folder in a process group of its own, initialises the protocol,
// loads the stored conversation or opens a new one, selects the configured
// model, sends the user's message as one prompt, turns the agent's updates
// into run events and stops the process when the prompt has been answered,
// has failed or was cancelled. The process never outlives its run.
//
// A run of a conversation (SessionKey set) holds the conversation's lease
// for the whole run; a stored conversation the agent cannot load is
// replaced by a fresh one, once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "runtimes/acp/acp_catalogue.h"
#include "runtimes/acp/acp_conn.h"
#include "runtimes/claude_proc.h"
#include "runtimes/program_help.h"
#include "runtimes/runtime.h"
#include "subprocenv/subprocenv.h"

namespace runtimes {

// "runtime CLI not installed"
const base::Error& ErrRuntimeNotInstalled();

// How long an agent may take from its start to a ready conversation.
constexpr std::chrono::milliseconds kACPSetupLimit{90000};

// What every ACP runtime shares besides its catalogue entry.
struct ACPOptions {
  // The programs' help texts; none: a cache of the runtime's own.
  std::shared_ptr<ProgramHelp> Help;
  std::chrono::milliseconds SetupLimit = kACPSetupLimit;
};

// The answers of the agent the run reads.
struct ACPInitResult {
  int64_t ProtocolVersion = 0;
  bool LoadSession = false;
  bool MCPHTTP = false;
};
base::Result<ACPInitResult> ReadACPInitResult(const base::json::Value& v);

// One running agent process and its connection.
class ACPSpawn {
 public:
  // Starts program in dir with exactly env; its standard error goes to a
  // 4,096-byte tail; the connection's reader runs on a task of its own.
  static base::Result<std::unique_ptr<ACPSpawn>> Start(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       subprocenv::EnvList env, const std::string& dir,
                                                       AgentStart start = {});
  ~ACPSpawn();

  ACPConn& conn() { return *conn_; }
  const std::shared_ptr<ACPConn>& shared_conn() const { return conn_; }
  std::string StderrTail() const { return tail_.String(); }
  // Closes the agent's input, waits up to grace for it to exit, then ends
  // its whole process group. Safe to call more than once.
  void Stop(std::chrono::milliseconds grace);
  // The exit's error (none for a clean exit), waiting at most limit before
  // the group is ended.
  base::Error ExitErr(std::chrono::milliseconds limit);

 private:
  ACPSpawn() = default;

  AgentStart start_;  // its folder lasts as long as the agent
  std::unique_ptr<platform::Process> proc_;
  std::timed_mutex stdin_mu_;
  platform::Fd stdin_;
  TailBuffer tail_{4096};
  std::shared_ptr<ACPConn> conn_;
  std::thread reader_, err_reader_;
  std::mutex stop_mu_;
  bool stopped_ = false;
};

class ACPRuntime : public Runtime, public std::enable_shared_from_this<ACPRuntime> {
 public:
  ACPRuntime(const ACPLaunchSpec& spec, Config cfg, std::string bin, ACPOptions opts = {});
  std::string Name() const override { return spec_.Runtime; }
  base::Result<std::shared_ptr<RunHandle>> Start(const base::Context& ctx, const std::string& run_id,
                                                 const RunInput& input) override;

  const ACPLaunchSpec& spec() const { return spec_; }
  const Config& config() const { return cfg_; }
  const std::string& bin() const { return bin_; }
  const ACPOptions& options() const { return opts_; }

  // The agent's working folder: the project root, made absolute.
  std::string WorkDir() const;
  // The agent's environment for a run.
  subprocenv::EnvList Env(const RunInput& input) const;
  // The MCP servers offered to the agent: the chat bridge, with the run's
  // id and credential so that its tool calls act for this run only.
  base::json::Value MCPServers(bool http, const std::string& run_id, const std::string& credential) const;

 private:
  const ACPLaunchSpec& spec_;
  Config cfg_;
  std::string bin_;
  ACPOptions opts_;
};

class Registry;

// The constructor registered under spec's runtime id.
Constructor NewACPConstructor(const ACPLaunchSpec& spec, ACPOptions opts = {});
// Registers every catalogue entry.
void RegisterACPRuntimes(Registry& registry, const ACPOptions& opts);

// The params of "initialize".
base::json::Value ACPInitializeParams();

// The answer to an agent's request when no permission function is
// configured (and during model probes): a permission request gets its
// "allow_always" option, else its "allow_once" one, else "cancelled";
// every other method the error "method not found: " + method.
ACPConn::Answer ACPAnswerRequest(const std::string& method, const base::json::Value& params);

// "<agent-instructions>" around the trimmed prompt, then text; text alone
// for a blank prompt.
std::string WithSystemPrompt(const std::string& prompt, const std::string& text);

// The run failure text for err, with the agent's exit and standard error;
// a deadline error is worded as a start that took over setup_limit.
std::string DescribeACPFailure(const ACPLaunchSpec& spec, const base::Error& err, ACPSpawn* proc,
                               std::chrono::milliseconds setup_limit = kACPSetupLimit);

}  // namespace runtimes
