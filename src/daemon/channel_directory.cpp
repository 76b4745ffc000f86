#include "daemon/channel_directory.h"

#include <chrono>
#include <utility>

#include "base/format.h"

namespace corund::daemon {
namespace {

constexpr auto kHostLookupLimit = std::chrono::seconds(5);

std::string ProjectPath(const HostView& host) {
  return host.RestBase + "/api/chat/projects/" + EscapePathSegment(host.Server);
}

// One GET of a host record with the common headers and the 5 s limit.
base::Result<HostReply> GetFromHost(const HostGetFunc& get, const HostView& host, const std::string& url) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kHostLookupLimit);
  auto reply = get(ctx, url, HostAuthHeaders(host));
  cancel();
  return reply;
}

}  // namespace

ChannelDirectory::ChannelDirectory(HostViewFunc host, HostGetFunc get, LogFunc log)
    : host_(std::move(host)), get_(std::move(get)), log_(log ? std::move(log) : DiscardLog()) {}

ChannelDirectory::~ChannelDirectory() { reloads_.Wait(); }

void ChannelDirectory::ProbeServerName() {
  const HostView host = host_();
  if (host.Server.empty() || host.Bearer.empty()) return;
  if (host.RestBase.empty()) {
    log_(LogLevel::kInfo, "server_name probe skipped: host not configured", {});
    return;
  }
  auto reply = GetFromHost(get_, host, ProjectPath(host));
  if (!reply.ok()) {
    log_(LogLevel::kError, "server_name probe failed", {{"err", reply.error().Message()}});
    return;
  }
  if (reply->status >= 300) {
    log_(LogLevel::kWarn, "server_name probe non-2xx", {{"status", reply->status}});
    return;
  }
  ProjectReply project;
  if (auto err = base::json::Unmarshal(reply->body, project)) {
    log_(LogLevel::kError, "server_name probe decode failed", {{"err", err.Message()}});
    return;
  }
  if (project.Project.Name.empty()) {
    log_(LogLevel::kInfo, "server_name probe returned empty name", {});
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    server_name_ = project.Project.Name;
  }
  log_(LogLevel::kInfo, "server_name resolved", {{"server_name", project.Project.Name}});
}

std::string ChannelDirectory::ServerName() const {
  std::lock_guard<std::mutex> lock(mu_);
  return server_name_;
}

std::string ChannelDirectory::ResolveServerName(const std::string& server_id) const {
  if (server_id != host_().Server) return "";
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
  if (host.Server.empty() || host.Bearer.empty() || host.RestBase.empty()) return;
  reloads_.Add();
  base::Go(
      [this, host] {
        FetchChannels(host);
        reloads_.Done();
      },
      "channels-refresh");
}

void ChannelDirectory::FetchChannels(const HostView& host) {
  auto reply = GetFromHost(get_, host, ChannelsURL(host));
  if (!reply.ok()) {
    log_(LogLevel::kError, "channels probe failed", {{"err", reply.error().Message()}});
    return;
  }
  if (reply->status >= 300) {
    log_(LogLevel::kWarn, "channels probe non-2xx", {{"status", reply->status}});
    return;
  }
  ChannelList list;
  if (auto err = base::json::Unmarshal(reply->body, list)) {
    log_(LogLevel::kError, "channels probe decode failed", {{"err", err.Message()}});
    return;
  }
  std::map<std::string, std::string> by_id, by_name;
  for (const auto& c : list.Channels) {
    if (c.ID.empty() || c.Name.empty()) continue;
    by_id[c.ID] = c.Name;
    by_name[c.Name] = c.ID;
  }
  const size_t loaded = by_id.size();
  {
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
  auto reply = GetFromHost(get_, host, url);
  if (!reply.ok()) {
    log_(LogLevel::kError, "refreshChannelsFromHost: Do failed", {{"err", reply.error().Message()}});
    return false;
  }
  log_(LogLevel::kInfo, "refreshChannelsFromHost: response", {{"status", reply->status}, {"url", url}});
  if (reply->status < 200 || reply->status > 299) return false;
  ChannelList list;
  if (auto err = base::json::Unmarshal(reply->body, list)) {
    log_(LogLevel::kError, "refreshChannelsFromHost: decode failed", {{"err", err.Message()}});
    return false;
  }
  log_(LogLevel::kInfo, "refreshChannelsFromHost: parsed", {{"count", list.Channels.size()}});
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& c : list.Channels) {
    if (c.ID.empty() || c.Name.empty()) continue;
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
  if (!host.Host.empty() && !host.Bearer.empty() && !host.Server.empty() && RefreshChannelsFromHost()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = by_name_.find(reference); it != by_name_.end()) return it->second;
  }
  return reference;
}

std::optional<std::string> ChannelDirectory::NameOf(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ChannelDirectory::IDOf(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corund::daemon
