/*
 * Keeps the project's channel maps (id to name and name to id) and its display name, all learnt
 * from host look-ups and guarded by `mu_`. Host requests always run with the lock released; only
 * the final store or merge takes it. `ProbeChannels` and the background reload both go through
 * `FetchChannels`, which replaces both maps at once. `RefreshChannelsFromHost` instead merges new
 * entries, and `ResolveChannel` uses it as a one-time fallback for a name not in the cache.
 */
#include "daemon/channel_directory.h"

#include <utility>

#include "base/format.h"
#include "daemon/host_lookup.h"

namespace corund::daemon {
namespace {

std::string ProjectPath(const HostView& host) {
  // The server id is escaped as a single path segment, and the channels URL is this path plus
  // "/channels".
  return host.RestBase + "/api/chat/projects/" + EscapePathSegment(host.Server);
}

// A probe's look-up of one host record; its failures are logged as
// "<what> failed", "<what> non-2xx" and "<what> decode failed".
template <class T>
std::optional<T> Probe(const HostGetFunc& get, const LogFunc& log, const HostView& host, const std::string& url,
                       const std::string& what) {
  // Every failed step logs and ends in nullopt: no answer and an undecodable body are errors, a
  // refused status is only a warning.
  auto got = LookUpHostRecord<T>(get, host, url, Below300);
  switch (got.step) {
    case LookupStep::kFound:
      return std::move(got.record);
    case LookupStep::kNoAnswer:
      log(LogLevel::kError, what + " failed", {{"err", got.err.Message()}});
      break;
    case LookupStep::kRefused:
      log(LogLevel::kWarn, what + " non-2xx", {{"status", got.status}});
      break;
    case LookupStep::kUndecodable:
      log(LogLevel::kError, what + " decode failed", {{"err", got.err.Message()}});
      break;
  }
  return std::nullopt;
}

}  // namespace

ChannelDirectory::ChannelDirectory(HostViewFunc host, HostGetFunc get, LogFunc log)
    : host_(std::move(host)), get_(std::move(get)), log_(log ? std::move(log) : DiscardLog()) {}

ChannelDirectory::~ChannelDirectory() {
  reloads_.Cancel();
  reloads_.Wait();
}

void ChannelDirectory::ProbeServerName() {
  const HostView host = host_();
  if (host.Server.empty() || host.Bearer.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stamped before the `RestBase` check and before the request, so a skipped or failed probe
    // still starts the 30 s wait in `ResolveServerName`.
    last_name_probe_ = std::chrono::steady_clock::now();
  }
  if (host.RestBase.empty()) {
    log_(LogLevel::kInfo, "server_name probe skipped: host not configured", {});
    return;
  }
  auto project = Probe<ProjectReply>(get_, log_, host, ProjectPath(host), "server_name probe");
  if (!project) return;
  const std::string& name = project->Project.Name;
  // An empty name leaves any earlier `server_name_` in place.
  if (name.empty()) {
    log_(LogLevel::kInfo, "server_name probe returned empty name", {});
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    server_name_ = name;
  }
  log_(LogLevel::kInfo, "server_name resolved", {{"server_name", name}});
}

std::string ChannelDirectory::ServerName() const {
  std::lock_guard<std::mutex> lock(mu_);
  return server_name_;
}

std::string ChannelDirectory::ResolveServerName(const std::string& server_id) {
  // Only this daemon's own server has a name here; any other id gets "".
  if (server_id != host_().Server) return "";
  bool look_up = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!server_name_.empty()) return server_name_;
    const auto now = std::chrono::steady_clock::now();
    // Example: a probe at t=0 that failed means a call at t=10 s returns "" without asking, and a
    // call at t=30 s probes again.
    look_up = !last_name_probe_ || now - *last_name_probe_ >= std::chrono::seconds(30);
  }
  // Called after the lock is released, because `ProbeServerName` takes `mu_` itself and
  // `std::mutex` is not recursive.
  if (look_up) ProbeServerName();
  return ServerName();
}

std::string ChannelDirectory::ChannelsURL(const HostView& host) const { return ProjectPath(host) + "/channels"; }

void ChannelDirectory::ProbeChannels() {
  const HostView host = host_();
  if (host.Server.empty() || host.Bearer.empty()) return;
  if (host.RestBase.empty()) {
    log_(LogLevel::kInfo, "channels probe skipped: host not configured", {});
    return;
  }
  FetchChannels(host);
}

void ChannelDirectory::RefreshChannelsAsync() {
  const HostView host = host_();
  // Unlike `ProbeChannels`, a missing `RestBase` returns here without a log line.
  if (host.Server.empty() || host.Bearer.empty() || host.RestBase.empty()) return;
  // Not started once the directory is going: its destructor has begun
  // joining the reloads.
  reloads_.Spawn("channels-refresh", [this, host] { FetchChannels(host); });
}

void ChannelDirectory::FetchChannels(const HostView& host) {
  auto list = Probe<ChannelList>(get_, log_, host, ChannelsURL(host), "channels probe");
  if (!list) return;
  std::map<std::string, std::string> by_id, by_name;
  // An entry missing its id or name is dropped. When two channels share a name, the later one's id
  // wins in `by_name`.
  for (const auto& c : list->Channels) {
    if (c.ID.empty() || c.Name.empty()) continue;
    by_id[c.ID] = c.Name;
    by_name[c.Name] = c.ID;
  }
  const size_t loaded = by_id.size();
  {
    // The maps are built outside the lock and swapped in whole, so readers see either the old list
    // or the new one. Channels gone from the host disappear.
    std::lock_guard<std::mutex> lock(mu_);
    by_id_ = std::move(by_id);
    by_name_ = std::move(by_name);
  }
  log_(LogLevel::kInfo, "channels loaded", {{"channels_loaded", loaded}});
}

bool ChannelDirectory::RefreshChannelsFromHost() {
  const HostView host = host_();
  log_(LogLevel::kInfo, "refreshChannelsFromHost: enter",
       {{"host", host.Host}, {"bearer_set", host.Bearer.empty() ? "false" : "true"}, {"server", host.Server}});
  const std::string url = ChannelsURL(host);
  auto got = LookUpHostRecord<ChannelList>(get_, host, url, Status2xx);
  if (got.step == LookupStep::kNoAnswer) {
    log_(LogLevel::kError, "refreshChannelsFromHost: Do failed", {{"err", got.err.Message()}});
    return false;
  }
  log_(LogLevel::kInfo, "refreshChannelsFromHost: response", {{"status", got.status}, {"url", url}});
  // The status was already logged above, so a refusal only returns false.
  if (got.step == LookupStep::kRefused) return false;
  if (got.step == LookupStep::kUndecodable) {
    log_(LogLevel::kError, "refreshChannelsFromHost: decode failed", {{"err", got.err.Message()}});
    return false;
  }
  const ChannelList& list = got.record;
  log_(LogLevel::kInfo, "refreshChannelsFromHost: parsed", {{"count", list.Channels.size()}});
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& c : list.Channels) {
    if (c.ID.empty() || c.Name.empty()) continue;
    // `emplace` keeps entries already present. A renamed channel keeps its old name in `by_id_`,
    // and its old name still resolves, until a full reload replaces the maps.
    by_id_.emplace(c.ID, c.Name);
    by_name_.emplace(c.Name, c.ID);
  }
  return true;
}

std::string ChannelDirectory::ResolveChannel(const std::string& reference) {
  log_(LogLevel::kInfo, "ResolveChannel: enter", {{"arg", reference}});
  if (reference.empty()) return "";
  std::optional<std::string> by_id, by_name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An exact id match wins over a name, so a channel whose name equals another channel's id
    // resolves to that id.
    if (by_id_.count(reference)) by_id = reference;
    else if (auto it = by_name_.find(reference); it != by_name_.end()) by_name = it->second;
  }
  if (by_id) {
    log_(LogLevel::kInfo, "ResolveChannel: hit ChannelsByID", {{"id", *by_id}});
    return *by_id;
  }
  if (by_name) {
    log_(LogLevel::kInfo, "ResolveChannel: hit ChannelsByName", {{"id", *by_name}});
    return *by_name;
  }
  const HostView host = host_();
  log_(LogLevel::kInfo, "ResolveChannel: cache miss, trying host fallback",
       {{"arg", reference},
        {"host_set", !host.Host.empty()},
        {"bearer_set", !host.Bearer.empty()},
        {"server_set", !host.Server.empty()}});
  // `RestBase` is not checked here. After the reload only names are looked up, so an unknown id
  // falls through.
  if (!host.Host.empty() && !host.Bearer.empty() && !host.Server.empty() && RefreshChannelsFromHost()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = by_name_.find(reference); it != by_name_.end()) return it->second;
  }
  // An unresolved reference is returned unchanged, so callers cannot tell a miss from a valid id.
  return reference;
}

std::optional<std::string> ChannelDirectory::NameOf(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> ChannelDirectory::ChannelsByID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return by_id_;
}

std::optional<std::string> ChannelDirectory::IDOf(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corund::daemon
