// The records the descriptor service works with: the cached need and offer
// texts of an agent, what one model call is given, and the service's
// configuration. The descriptor service keeps, for each agent this daemon
// serves, a need text (what the agent needs from other agents) and an offer
// text (what it can offer them), each with its sentence embedding.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentproto/global_agent.h"
#include "base/time.h"
#include "providers/provider.h"

namespace descriptor {

// Where an entry's texts came from.
inline constexpr const char* kSourceOrchestrator = "orchestrator";       // written by the model
inline constexpr const char* kSourceStaticFallback = "static_fallback";  // static texts put in by the fallback
inline constexpr const char* kSourceStatic = "static";                   // the configuration's own table

// One cached entry per agent id.
struct Descriptors {
  std::string NeedText;
  std::string OfferText;
  std::vector<float> NeedVec;
  std::vector<float> OfferVec;
  int64_t EmissionVersion = 0;  // the service's emission counter when the entry was made
  base::Time EmittedAt;
  std::string Source;
  bool operator==(const Descriptors&) const = default;
};

// One recent chat message for a prompt.
struct Message {
  std::string AuthorAgentID;  // empty when no agent wrote it
  std::string Content;
  base::Time SentAt;
  bool operator==(const Message&) const = default;
};

// What one model call is given. The model client sends the message's text
// and each recent message's content; the other two are context for callers.
struct PromptInput {
  std::optional<agentproto::AgentWake> Message;
  std::vector<descriptor::Message> RecentMessages;  // oldest first
  std::vector<std::string> NonLLMAgents;            // the served agents of the pass
  std::map<std::string, Descriptors> CurrentDescs;  // a copy of the cache
};

struct PromptOptions {
  bool IncludeRecentMessages = false;
  int RecentMessageCount = 0;  // zero or below: every message the history holds
  bool RedactionEnabled = false;
  std::vector<std::string> ExtraPatterns;  // regular expressions for the redactor
};

struct LLMSettings {
  std::string ProviderID;
  std::optional<providers::Provider> Provider;  // absent when the id is unknown
  std::chrono::milliseconds Timeout{0};         // zero or below: the client's 5 s
};

// The service's configuration, from orchestrator.yaml and the start flags,
// changed later by the host's record.
struct Config {
  bool Enabled = false;
  std::string ProjectID;  // the chat server id, sent as the project header
  std::string Prompt;     // system prompt of the model call; nothing built in
  int ThrottleMs = 0;
  int MaxConcurrentLLMCalls = 0;
  int MaxLLMCallsPerHour = 0;
  int WindowSeconds = 0;
  std::string BudgetExceededAction;  // "disable", "alert_only", else "fallback_static"
  std::vector<std::string> ServeAgents;
  // Membership in ServeAgents; built from ServeAgents when empty.
  std::function<bool(const std::string&)> Serves;
  PromptOptions PromptOpts;
  LLMSettings LLM;
  std::map<std::string, Descriptors> StaticText;  // Source "static", no vectors
  std::string HostBaseURL;
  std::string HostBearer;
  std::string UpdatedAt;  // of the last host record applied
};

// A membership test over a copy of ids.
std::function<bool(const std::string&)> ServesFrom(const std::vector<std::string>& ids);

}  // namespace descriptor
