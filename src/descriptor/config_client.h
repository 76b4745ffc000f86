// The host's per-project orchestrator record, fetched every 30 s by the
// daemon's configuration refresher: it may change the prompt, the throttle,
// the budget and the served-agent list of the running descriptor service.
#pragma once

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace descriptor {

// GET /api/chat/orchestrator/config. A record without updated_at is never
// applied; enabled and max_concurrent_llm are not applied at all.
struct hostConfigResponse {
  bool Enabled = false;
  std::string Prompt;             // applied when not empty
  int ThrottleMs = 0;             // applied when > 0
  int MaxConcurrentLLM = 0;
  int MaxLLMCallsPerHour = 0;     // applied when > 0
  int WindowSeconds = 0;          // applied when > 0
  std::string BudgetExceededAction;  // applied when not empty
  std::vector<std::string> ServeAgents;  // applied when not empty
  std::string UpdatedAt;

  static constexpr std::string_view kJsonName = "hostConfigResponse";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = hostConfigResponse;
    return std::tuple{F("enabled", &R::Enabled),
                      F("prompt", &R::Prompt),
                      F("throttle_ms", &R::ThrottleMs),
                      F("max_concurrent_llm", &R::MaxConcurrentLLM),
                      F("max_llm_calls_per_hour", &R::MaxLLMCallsPerHour),
                      F("window_seconds", &R::WindowSeconds),
                      F("budget_exceeded_action", &R::BudgetExceededAction),
                      F("serve_agents", &R::ServeAgents),
                      F("updated_at", &R::UpdatedAt)};
  }
  bool operator==(const hostConfigResponse&) const = default;
};

inline constexpr std::chrono::milliseconds kConfigFetchTimeout{5000};

class ConfigClient {
 public:
  ConfigClient(std::string base_url, std::string bearer, std::string project_id,
               std::chrono::milliseconds timeout = kConfigFetchTimeout);

  // The host's record: an empty one when the host has none (404).
  // Failures: "fetch config: status <code> body <up to 4096 bytes>" for
  // any other status of 300 or above; transport and decoding errors as
  // they come.
  base::Result<hostConfigResponse> Fetch(const base::Context& ctx) const;

 private:
  std::string base_url_;
  std::string bearer_;
  std::string project_id_;
  std::chrono::milliseconds timeout_;
};

ConfigClient NewConfigClient(std::string base_url, std::string bearer, std::string project_id,
                             std::chrono::milliseconds timeout = kConfigFetchTimeout);

}  // namespace descriptor
