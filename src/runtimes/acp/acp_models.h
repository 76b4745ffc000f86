// The models an ACP agent offers when a conversation is opened (a
// configuration option of category "model", or a "models" block), the
// switch to the agent's configured model during a run, and the probe that
// starts an agent briefly to list its models for the host's model picker.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "runtimes/agent_launcher.h"
#include "base/result.h"
#include "runtimes/acp/acp_catalogue.h"
#include "runtimes/acp/acp_conn.h"
#include "runtimes/program_help.h"
#include "runtimes/runtime.h"
#include "subprocenv/subprocenv.h"

namespace runtimes {

struct ACPChoice {
  std::string Value;
  std::string Name;
  bool operator==(const ACPChoice&) const = default;
};

// One configuration option of a conversation.
struct ACPConfigOpt {
  std::string ID, Name, Category, Type;
  base::json::Value CurrentValue;  // null when absent
  base::json::Value Options;

  // The current value when it is a string, else empty.
  std::string current() const;
  // The selectable values: plain entries, and the members of groups (the
  // groups themselves are never choices).
  std::vector<ACPChoice> choices() const;
};

struct ACPModelState {
  std::vector<ACPChoice> AvailableModels;  // {modelId, name}
  std::string CurrentModelID;
};

// The answer to "session/new" or "session/load".
struct ACPSessionResult {
  std::string SessionID;
  std::vector<ACPConfigOpt> ConfigOptions;
  std::optional<ACPModelState> Models;
};
base::Result<ACPSessionResult> ReadACPSessionResult(const base::json::Value& v);

// The first option of category "model" (or, failing that, id "model")
// that is not a boolean; null for none.
const ACPConfigOpt* ACPModelOption(const std::vector<ACPConfigOpt>& options);
// The value of the choice that want names: exactly, ignoring case (value
// or name), or by the text after the last "/".
std::optional<std::string> MatchACPChoice(const std::string& want, const std::vector<ACPChoice>& choices);
// The values joined with ", ", cut after 12 with "…".
std::string ACPChoiceValues(const std::vector<ACPChoice>& choices);

// A model the agent refused; found by type in a run's failure.
struct ACPModelError {
  std::string text;
};

// Switches the conversation to cfg's model when one is configured and not
// already given at launch.
base::Error ApplyACPModel(const base::Context& ctx, ACPConn& conn, const ACPLaunchSpec& spec, const Config& cfg,
                          const std::string& session_id, const ACPSessionResult& session);

// The model ids of an opened conversation (the current one first) and the
// current id.
std::pair<std::vector<std::string>, std::string> ACPSessionModels(const ACPSessionResult& session);

// How long a probe's answer is kept.
constexpr std::chrono::milliseconds kACPModelCacheTTL{10 * 60 * 1000};

// The models each ACP agent offers, probed by starting the agent briefly;
// answers are kept per runtime id, so the host's model picker does not
// start an agent every time it opens.
class ACPModelProbe {
 public:
  explicit ACPModelProbe(std::shared_ptr<ProgramHelp> help, std::chrono::milliseconds ttl = kACPModelCacheTTL);
  ACPModelProbe(const ACPModelProbe&) = delete;
  ACPModelProbe& operator=(const ACPModelProbe&) = delete;

  // The models of runtime_id, from a probe at most ttl old. The probe is a
  // start of its own through launcher (agent_launcher.h; null: no sandbox,
  // its folder under state_dir, PrivateStateDir() when empty): the agent
  // reads the project's settings and may start its MCP servers.
  base::Result<std::vector<std::string>> Models(const base::Context& ctx, const std::string& runtime_id,
                                                const std::string& state_dir, const AgentLauncher* launcher);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> models;
  };
  const std::shared_ptr<ProgramHelp> help_;
  const std::chrono::milliseconds ttl_;
  std::mutex mu_;
  std::map<std::string, Entry> cache_;
};

// One probe of program, without the cache.
base::Result<std::vector<std::string>> ProbeACPModelsOnce(const base::Context& ctx, const ACPLaunchSpec& spec,
                                                          const std::string& program, subprocenv::EnvList env,
                                                          ProgramHelp& help, AgentStart start);

}  // namespace runtimes
