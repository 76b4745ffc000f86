// tunnels.json in the session folder: the tunnels this daemon made, kept
// across restarts so they can be revived, rotated, relabelled and removed.
// (The live processes sit in the hub's tunnel table, Tunnels().)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace corund::daemon {

struct PersistedTunnelState {
  std::string TunnelID;
  std::string PublicURL;
  int64_t Port = 0;
  std::string Label;
  std::string ExpiresAt;  // as the host gave it, verbatim
  std::string SessionID;
  std::string Status;
  base::Time CreatedAt;  // local time
  static constexpr std::string_view kJsonName = "PersistedTunnelState";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = PersistedTunnelState;
    return std::tuple{F("tunnelId", &R::TunnelID),         F("publicUrl", &R::PublicURL),
                      F("port", &R::Port),                 F("label", &R::Label, kOmitEmpty),
                      F("expiresAt", &R::ExpiresAt, kOmitEmpty), F("sessionId", &R::SessionID, kOmitEmpty),
                      F("status", &R::Status, kOmitEmpty), F("createdAt", &R::CreatedAt)};
  }
  bool operator==(const PersistedTunnelState&) const = default;
};

// The whole file. "tunnels" is null when no rows were loaded to begin with,
// an empty list when the last row was removed; readers accept both.
struct TunnelsEnvelope {
  std::optional<std::vector<PersistedTunnelState>> Tunnels;
  base::Time CachedAt;
  static constexpr std::string_view kJsonName = "TunnelsEnvelope";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("tunnels", &TunnelsEnvelope::Tunnels, base::json::kEmptyAsArray),
                      F("cachedAt", &TunnelsEnvelope::CachedAt)};
  }
};

inline constexpr std::string_view kTunnelsFileName = "tunnels.json";

using TunnelRows = std::vector<PersistedTunnelState>;

// tunnels.json of one (host value, server id) session folder. Updates load,
// change and write the rows under one process-wide lock, so concurrent
// updates never lose each other's rows. A file that exists but cannot be read
// or decoded is never overwritten by an update: it is reported and kept.
class TunnelsState {
 public:
  using Clock = std::function<base::Time()>;
  using WarnLog = std::function<void(std::string_view msg, const base::Error& err)>;

  TunnelsState(std::string host, std::string server, Clock now = nullptr, WarnLog warn = nullptr);

  base::Result<std::string> Path() const;
  // A missing file gives no rows and no error.
  base::Result<TunnelRows> Load() const;
  // Writes the rows with cachedAt = now.
  base::Error Write(const TunnelRows& rows);
  // Inserts or replaces (in place) the row with the same TunnelID.
  base::Error Upsert(const PersistedTunnelState& row);
  // Drops every row with the id; rewrites also when nothing was removed.
  base::Error Remove(const std::string& tunnel_id);
  // Loads the rows, lets `edit` change them and writes them back, all under
  // the update lock (a label edit goes through here).
  base::Error Edit(const std::function<void(TunnelRows&)>& edit);
  // Upserts the row of a freshly spawned tunnel (status "active") answering
  // on public_url.
  base::Error PersistFromSpawn(const std::string& tunnel_id, const std::string& public_url, int64_t port,
                               const std::string& label, const std::string& session_id,
                               const std::string& expires_at);

 private:
  // Rows as stored: nullopt when there is no file.
  base::Result<std::optional<TunnelRows>> LoadRaw() const;
  base::Error WriteRaw(const std::optional<TunnelRows>& rows);
  base::Error Update(const char* op, const std::function<void(std::optional<TunnelRows>&)>& change);

  std::string host_;
  std::string server_;
  Clock now_;
  WarnLog warn_;
};

}  // namespace corund::daemon
