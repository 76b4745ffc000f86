// The bridge tool calls (chat tools, Google connector tools) that the serve process's runs have in flight,
// as each run's event stream shows them, and the run a bridge call belongs
// to. Every OpenCode session of the one serve process reaches the bridge
// through one MCP client that names no session, so a call is matched to the
// run whose stream shows a call of that tool with those arguments.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace runtimes {

// The prefix OpenCode gives the chat bridge's tools ("<server>_<tool>").
inline constexpr std::string_view kChatBridgeToolPrefix = "kelvane-chat-bridge_";

class BridgeCallLedger {
 public:
  // One tool part of a run's stream: its call id, OpenCode's tool name,
  // its state's status and input (absent before OpenCode has it). Calls of
  // other tools than the bridge's are passed over; a call that ended is
  // forgotten.
  void Observe(const std::string& run_id, const std::string& call_id, const std::string& tool,
               const std::string& status, const base::json::Value* input);
  // Forgets the calls of a run that ended.
  void ForgetRun(const std::string& run_id);
  // The run whose stream shows a call of tool (the bridge's own name) with
  // these arguments that no earlier bridge call took; that call is taken.
  // Waits up to `wait` (or until ctx ends) for the stream to show it.
  // Errors: no open run shows such a call; calls alike in two runs.
  base::Result<std::string> Claim(const base::Context& ctx, const std::string& tool,
                                  const base::json::Value& arguments, std::chrono::nanoseconds wait);

 private:
  struct Call {
    std::string run_id;
    std::string tool;
    std::optional<nlohmann::json> input;  // key order does not matter
    bool taken = false;
    uint64_t seen = 0;  // order of first sight
  };
  enum class Match { kNone, kOne, kWait, kTwoRuns };
  // Under mu_: the verdict and, for kOne, the call to take.
  Match Find(const std::string& tool, const nlohmann::json& args, bool final, std::string* call_id,
             std::string* why) const;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Call> calls_;  // by run id, "\n" and OpenCode call id
  uint64_t next_seen_ = 0;
};

}  // namespace runtimes
