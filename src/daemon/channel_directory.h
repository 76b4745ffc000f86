// The project's channel directory (channel id <-> name) and display name,
// learnt from the host: loaded when the connection starts, reloaded on
// demand, and consulted by chat tools that are given a channel by name.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/task_group.h"
#include "daemon/invocation_seams.h"

namespace corund::daemon {

struct ChannelEntry {
  std::string ID;
  std::string Name;
  static constexpr std::string_view kJsonName = "ChannelEntry";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &ChannelEntry::ID), F("name", &ChannelEntry::Name)};
  }
};

struct ChannelList {
  std::vector<ChannelEntry> Channels;
  static constexpr std::string_view kJsonName = "ChannelList";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("channels", &ChannelList::Channels)};
  }
};

struct ProjectInfo {
  std::string ID;
  std::string Name;
  static constexpr std::string_view kJsonName = "ProjectInfo";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &ProjectInfo::ID), F("name", &ProjectInfo::Name)};
  }
};

struct ProjectReply {
  ProjectInfo Project;
  static constexpr std::string_view kJsonName = "ProjectReply";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("project", &ProjectReply::Project)};
  }
};

class ChannelDirectory {
 public:
  ChannelDirectory(HostViewFunc host, HostGetFunc get, LogFunc log = DiscardLog());
  // Waits for reloads still under way (each is bounded by the 5 s limit).
  ~ChannelDirectory();
  ChannelDirectory(const ChannelDirectory&) = delete;
  ChannelDirectory& operator=(const ChannelDirectory&) = delete;

  // Learns the project's display name; failures keep the old one.
  void ProbeServerName();
  std::string ServerName() const;
  // ServerName() when `server_id` is this daemon's server, else "". A name
  // not known yet is looked up now (at most every 30 s): a daemon started
  // with a ticket alone has no bearer for the look-up at start.
  std::string ResolveServerName(const std::string& server_id);

  // Loads the directory, replacing it; ProbeChannels waits for the answer,
  // RefreshChannelsAsync returns at once.
  void ProbeChannels();
  void RefreshChannelsAsync();

  // A channel id for a channel id or name; falls back to one reload from the
  // host for an unknown name, and otherwise gives the reference back.
  std::string ResolveChannel(const std::string& reference);

  // Reloads from the host and merges into the directory (old names stay);
  // true when a list was loaded.
  bool RefreshChannelsFromHost();

  std::optional<std::string> NameOf(const std::string& id) const;
  // A copy of the directory (channel id -> name), taken under its lock.
  std::map<std::string, std::string> ChannelsByID() const;
  std::optional<std::string> IDOf(const std::string& name) const;

 private:
  std::string ChannelsURL(const HostView& host) const;
  void FetchChannels(const HostView& host);

  HostViewFunc host_;
  HostGetFunc get_;
  LogFunc log_;
  mutable std::mutex mu_;  // guards the maps and the server name
  std::map<std::string, std::string> by_id_;
  std::map<std::string, std::string> by_name_;
  std::string server_name_;
  std::optional<std::chrono::steady_clock::time_point> last_name_probe_;
  // The background reloads; last, so that they are joined (by the
  // destructor) before anything they use goes.
  base::TaskGroup reloads_;
};

}  // namespace corund::daemon
