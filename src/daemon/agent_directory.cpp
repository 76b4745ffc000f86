/*
 * Caches three things per agent id, each map under its own lock: runtime info, slug and display
 * name. Look-ups go to the host on a cache miss, and every host answer refills all the caches it
 * can. Host requests need a non-empty bearer and host from host_(), and each resolve shares one
 * kHostLookupLimit deadline. Setting the serving agent runs the hooks installed by
 * SetServingAgentHooks under a separate lock.
 */
#include "daemon/agent_directory.h"

#include <vector>

#include "daemon/host_lookup.h"

namespace corund::daemon {
namespace {

// The agent id is escaped as a single path segment.
std::string GlobalAgentURL(const HostView& host, const std::string& agent_id) {
  return host.RestBase + "/api/chat/global-agents/" + EscapePathSegment(agent_id);
}

std::string AgentListURL(const HostView& host) { return host.RestBase + "/api/chat/agents"; }

}  // namespace

// A null log function is replaced by DiscardLog, so log_ can be called without checks.
AgentDirectory::AgentDirectory(HostViewFunc host, HostGetFunc get, LogFunc log)
    : host_(std::move(host)), get_(std::move(get)), log_(log ? std::move(log) : DiscardLog()) {}

// Empty ids and runtimes are never stored, so a cached entry always names a runtime.
void AgentDirectory::CacheAgentRuntime(const std::string& agent_id, const AgentRuntimeInfo& info) {
  if (agent_id.empty() || info.Runtime.empty()) return;
  std::lock_guard<std::mutex> lock(runtime_mu_);
  runtime_by_id_[agent_id] = info;
}

std::optional<HostAgentRow> AgentDirectory::FetchGlobalAgentRow(const base::Context& ctx, const HostView& host,
                                                                const std::string& agent_id) {
  const std::string url = GlobalAgentURL(host, agent_id);
  auto got = LookUpHostRecord<HostAgentRow>(get_, ctx, host, url, OnlyOK);
  if (got.step == LookupStep::kUndecodable)
    log_(LogLevel::kWarn, "global agent row decode failed", {{"endpoint", url}, {"err", got.err.Message()}});
  // Any result other than found gives nullopt. Of those, only a body that cannot be decoded is
  // logged.
  if (!got.found()) return std::nullopt;
  return std::move(got.record);
}

// Order of checks: a cache hit returns the "cache" source. With no bearer or host, the result is
// "none" without any request. Otherwise the host row is fetched. Its slug and name are cached even
// when the row has no runtime, which still returns "none".
std::pair<AgentRuntimeInfo, std::string> AgentDirectory::ResolveAgentRuntime(const std::string& agent_id) {
  const std::pair<AgentRuntimeInfo, std::string> none{{}, std::string(kSourceNone)};
  if (agent_id.empty()) return none;
  {
    std::lock_guard<std::mutex> lock(runtime_mu_);
    if (auto it = runtime_by_id_.find(agent_id); it != runtime_by_id_.end() && !it->second.Runtime.empty())
      return {it->second, std::string(kSourceCache)};
  }
  const HostView host = host_();
  if (host.Bearer.empty() || host.Host.empty()) return none;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kHostLookupLimit);
  const std::optional<HostAgentRow> row = FetchGlobalAgentRow(ctx, host, agent_id);
  // The deadline is released as soon as the single request is done.
  cancel();
  if (!row) return none;
  if (!row->Slug.empty()) CacheAgentSlug(agent_id, row->Slug);
  CacheAgentName(agent_id, row->Name);
  if (row->Runtime.empty()) return none;
  CacheAgentRuntime(agent_id, row->RuntimeInfo());
  return {row->RuntimeInfo(), std::string(kSourceHost)};
}

// Reads the cache only and never calls the host.
std::optional<AgentRuntimeInfo> AgentDirectory::CachedAgentRuntime(const std::string& agent_id) {
  std::lock_guard<std::mutex> lock(runtime_mu_);
  auto it = runtime_by_id_.find(agent_id);
  if (it == runtime_by_id_.end()) return std::nullopt;
  return it->second;
}

// The name cache is left as it is. The two locks are taken one after the other, never together.
void AgentDirectory::ForgetAgent(const std::string& agent_id) {
  if (agent_id.empty()) return;
  {
    std::lock_guard<std::mutex> lock(slug_mu_);
    slug_by_id_.erase(agent_id);
  }
  std::lock_guard<std::mutex> lock(runtime_mu_);
  runtime_by_id_.erase(agent_id);
}

// An empty cached slug counts as a miss. An empty id reaches the host fetch, which returns "" at
// once.
std::string AgentDirectory::ResolveAgentSlug(const std::string& agent_id) {
  {
    std::lock_guard<std::mutex> lock(slug_mu_);
    if (auto it = slug_by_id_.find(agent_id); it != slug_by_id_.end() && !it->second.empty()) return it->second;
  }
  return FetchAgentSlugFromHost(agent_id);
}

std::string AgentDirectory::FetchAgentSlugFromHost(const std::string& agent_id) {
  const HostView host = host_();
  if (host.Bearer.empty() || host.Host.empty() || agent_id.empty()) return "";
  // One limit covers both look-ups.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kHostLookupLimit);
  // Releases the shared deadline on every return path below.
  struct CancelOnExit {
    base::CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};

  // The global row comes first. Its runtime is cached too; CacheAgentRuntime drops an empty one.
  if (auto row = FetchGlobalAgentRow(ctx, host, agent_id); row && !row->Slug.empty()) {
    CacheAgentSlug(agent_id, row->Slug);
    CacheAgentRuntime(agent_id, row->RuntimeInfo());
    return row->Slug;
  }
  // Any failure of the list counts as no match.
  if (auto list = LookUpHostRecord<AgentList>(get_, ctx, host, AgentListURL(host), OnlyOK); list.found()) {
    // The first entry with the id decides. If its slug is empty, the search stops with no match.
    for (const auto& a : list.record.Agents) {
      if (a.ID != agent_id) continue;
      if (!a.Slug.empty()) {
        CacheAgentSlug(agent_id, a.Slug);
        return a.Slug;
      }
      break;
    }
  }
  log_(LogLevel::kInfo, "fetchAgentSlugFromHost: slug not found", {{"agent_id", agent_id}});
  return "";
}

void AgentDirectory::CacheAgentSlug(const std::string& agent_id, const std::string& slug) {
  {
    std::lock_guard<std::mutex> lock(slug_mu_);
    slug_by_id_[agent_id] = slug;
  }
  log_(LogLevel::kInfo, "fetched agent slug", {{"agent_id", agent_id}, {"slug", slug}});
}

// fn runs while slug_mu_ is held, so it must not call methods that take slug_mu_ (CacheAgentSlug,
// ForgetAgent, ResolveAgentSlug). Doing so would deadlock on the non-recursive mutex.
void AgentDirectory::WithSlugs(const std::function<void(std::map<std::string, std::string>&)>& fn) {
  std::lock_guard<std::mutex> lock(slug_mu_);
  fn(slug_by_id_);
}

std::string AgentDirectory::ResolveAgentName(const std::string& agent_id) const {
  if (agent_id.empty()) return "";
  // Readers share the lock, and only CacheAgentName takes it exclusively.
  std::shared_lock<std::shared_mutex> lock(name_mu_);
  auto it = name_by_id_.find(agent_id);
  return it == name_by_id_.end() ? "" : it->second;
}

void AgentDirectory::CacheAgentName(const std::string& agent_id, const std::string& name) {
  if (agent_id.empty() || name.empty()) return;
  std::unique_lock<std::shared_mutex> lock(name_mu_);
  name_by_id_[agent_id] = name;
}

void AgentDirectory::SetServingAgentHooks(ServingAgentHooks hooks) {
  std::lock_guard<std::mutex> lock(serving_mu_);
  hooks_ = std::move(hooks);
}

base::Error AgentDirectory::SetServingAgent(const std::string& agent_id, const std::string& slug,
                                            const std::string& profile_text) {
  // Holding serving_mu_ keeps this call from overlapping another call or a hook swap. Hooks that
  // are not set are skipped. Both profile updates run even if the first fails, and their errors
  // are joined.
  std::lock_guard<std::mutex> lock(serving_mu_);
  if (hooks_.SetSelf) hooks_.SetSelf(agent_id, slug);
  std::vector<base::Error> failures;
  if (hooks_.UpsertProfile) failures.push_back(hooks_.UpsertProfile(agent_id, profile_text, slug));
  if (hooks_.UpdateOwnProfile) failures.push_back(hooks_.UpdateOwnProfile(profile_text, slug));
  return base::Join(failures);
}

}  // namespace corund::daemon
