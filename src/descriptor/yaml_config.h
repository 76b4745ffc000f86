// orchestrator.yaml: the file that turns the descriptor service on and
// configures it. Read once at start-up; a restart picks up changes.
//
//   orchestrator:
//     enabled: true
//     llm: {provider_id: p1, timeout_ms: 8000, max_concurrent_llm_calls: 2}
//     serve_agents:
//       - {id: a1, static_need: "...", static_offer: "..."}
//     prompt: "..."
//     prompt_opts:
//       include_recent_messages: true
//       recent_message_count: 10
//       redaction: {enabled: true, extra_patterns: ["ticket-[0-9]+"]}
//     trigger: {on_message: true, on_agent_response: false, throttle_ms: 2000}
//     fallback: {on_llm_error: static, on_timeout: static, on_disabled: static}
//     budget: {max_llm_calls_per_hour: 60, budget_exceeded_action: fallback_static, window_seconds: 3600}
//     host: {per_agent_min_interval_ms: 0}
//
// No key has a default (absent is false, 0 or empty) and unknown keys are
// ignored. trigger.on_message, trigger.on_agent_response, the fallback
// section and host.per_agent_min_interval_ms are read but nothing acts on
// them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "descriptor/types.h"

namespace descriptor {

struct YAMLServeAgent {
  std::string ID;
  std::string StaticNeed;
  std::string StaticOffer;
};

struct YAMLConfig {
  bool Enabled = false;
  struct {
    std::string ProviderID;
    int TimeoutMs = 0;
    int MaxConcurrentLLMCalls = 0;
  } LLM;
  std::vector<YAMLServeAgent> ServeAgents;
  std::string Prompt;
  struct {
    bool IncludeRecentMessages = false;
    int RecentMessageCount = 0;
    struct {
      bool Enabled = false;
      std::vector<std::string> ExtraPatterns;
    } Redaction;
  } PromptOpts;
  struct {
    bool OnMessage = false;
    bool OnAgentResponse = false;
    int ThrottleMs = 0;
  } Trigger;
  struct {
    std::string OnLLMError;
    std::string OnTimeout;
    std::string OnDisabled;
  } Fallback;
  struct {
    int MaxLLMCallsPerHour = 0;
    std::string BudgetExceededAction;
    int WindowSeconds = 0;
  } Budget;
  struct {
    int PerAgentMinIntervalMs = 0;
  } Host;

  // The service's configuration. Served agents keep file order (a repeated
  // id is listed again) and entries without an id are skipped; the last
  // entry of an id gives its static texts. The provider record, project,
  // host settings and update stamp are left empty for the start-up to fill.
  Config ToInternalConfig() const;
};

struct YAMLRoot {
  YAMLConfig Orchestrator;
};

// Reads and decodes the file. Failures: "read yaml config <path>: <cause>"
// and "parse yaml config <path>: <cause>" (also for a value of the wrong
// kind). An empty file is a root of zero values: no service.
base::Result<YAMLRoot> LoadYAMLConfig(const std::string& path);
// The decoding step of LoadYAMLConfig, for text already read.
base::Result<YAMLRoot> DecodeYAMLConfig(std::string_view text);

}  // namespace descriptor
