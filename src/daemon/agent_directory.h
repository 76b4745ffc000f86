// Per-agent caches of what the daemon knows about the global agents it
// serves (slug, display name, runtime settings), with the host as the
// fall-back for agents met first through a wake or an invoke, and the step
// that marks an agent as served by this computer for wake routing.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "daemon/invocation_seams.h"

namespace corund::daemon {

struct AgentRuntimeInfo {
  std::string Runtime;  // runtime id such as "claude_code"
  std::string ModelID;
  std::string ProviderID;
  std::string BaseURL;    // provider base URL
  std::string APIKeyEnv;  // environment variable that carries the provider key
  std::string Effort;
  std::string SystemPrompt;
  bool operator==(const AgentRuntimeInfo&) const = default;
};

// The host's global-agent record (other members ignored).
struct HostAgentRow {
  std::string Slug;
  std::string Name;
  std::string Runtime;
  std::string ModelID;
  std::string ProviderID;
  std::string ProviderBaseURL;
  std::string ProviderAPIKeyEnv;
  std::string Effort;
  std::string SystemPrompt;
  static constexpr std::string_view kJsonName = "HostAgentRow";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = HostAgentRow;
    return std::tuple{F("slug", &R::Slug),
                      F("name", &R::Name),
                      F("runtime", &R::Runtime),
                      F("modelId", &R::ModelID),
                      F("providerId", &R::ProviderID),
                      F("providerBaseUrl", &R::ProviderBaseURL),
                      F("providerApiKeyEnv", &R::ProviderAPIKeyEnv),
                      F("effort", &R::Effort),
                      F("systemPrompt", &R::SystemPrompt)};
  }
  AgentRuntimeInfo RuntimeInfo() const {
    return {Runtime, ModelID, ProviderID, ProviderBaseURL, ProviderAPIKeyEnv, Effort, SystemPrompt};
  }
};

struct AgentListEntry {
  std::string ID;
  std::string Slug;
  static constexpr std::string_view kJsonName = "AgentListEntry";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &AgentListEntry::ID), F("slug", &AgentListEntry::Slug)};
  }
};

struct AgentList {
  std::vector<AgentListEntry> Agents;
  static constexpr std::string_view kJsonName = "AgentList";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("agents", &AgentList::Agents)};
  }
};

// The wake-routing pieces that learn which agent this computer serves; each
// is optional (absent until wake routing is wired).
struct ServingAgentHooks {
  // Loop gates: the agent whose own messages must not wake it.
  std::function<void(const std::string& agent_id, const std::string& slug)> SetSelf;
  // Profile set: the agent's profile vector (encodes the text; may take 5 s).
  std::function<base::Error(const std::string& agent_id, const std::string& profile, const std::string& slug)>
      UpsertProfile;
  // Own-profile cache (encodes the text; may take 5 s).
  std::function<base::Error(const std::string& profile, const std::string& slug)> UpdateOwnProfile;
};

// Where a runtime record came from.
inline constexpr std::string_view kSourceCache = "cache";
inline constexpr std::string_view kSourceHost = "host";
inline constexpr std::string_view kSourceNone = "none";

class AgentDirectory {
 public:
  AgentDirectory(HostViewFunc host, HostGetFunc get, LogFunc log = DiscardLog());

  void CacheAgentRuntime(const std::string& agent_id, const AgentRuntimeInfo& info);
  // The record and its source ("cache", "host" or "none" with an empty record).
  std::pair<AgentRuntimeInfo, std::string> ResolveAgentRuntime(const std::string& agent_id);
  // The cached record alone (the host is never asked); none when absent.
  std::optional<AgentRuntimeInfo> CachedAgentRuntime(const std::string& agent_id);
  // Drops the slug and the runtime record; the display name stays.
  void ForgetAgent(const std::string& agent_id);

  // The cached slug, else the host's; "" when nothing is found.
  std::string ResolveAgentSlug(const std::string& agent_id);
  void CacheAgentSlug(const std::string& agent_id, const std::string& slug);
  // Runs `fn` on the slug map under its lock (for callers that scaffold an
  // agent and must update the slug in the same step).
  void WithSlugs(const std::function<void(std::map<std::string, std::string>&)>& fn);

  std::string ResolveAgentName(const std::string& agent_id) const;
  void CacheAgentName(const std::string& agent_id, const std::string& name);

  // Marks the agent as the one this computer serves; failures of the
  // profile steps are joined, in order, and the other steps still run.
  base::Error SetServingAgent(const std::string& agent_id, const std::string& slug, const std::string& profile_text);
  void SetServingAgentHooks(ServingAgentHooks hooks);

 private:
  // The host's row of the agent: none for any failure (an undecodable row
  // is logged).
  std::optional<HostAgentRow> FetchGlobalAgentRow(const base::Context& ctx, const HostView& host,
                                                  const std::string& agent_id);
  std::string FetchAgentSlugFromHost(const std::string& agent_id);

  HostViewFunc host_;
  HostGetFunc get_;
  LogFunc log_;

  std::mutex slug_mu_;
  std::map<std::string, std::string> slug_by_id_;
  std::mutex runtime_mu_;
  std::map<std::string, AgentRuntimeInfo> runtime_by_id_;
  mutable std::shared_mutex name_mu_;
  std::map<std::string, std::string> name_by_id_;

  std::mutex serving_mu_;  // one SetServingAgent at a time, hooks included
  ServingAgentHooks hooks_;
};

}  // namespace corund::daemon
