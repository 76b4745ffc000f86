/*
 * Keeps the tunnel rows of one session folder in tunnels.json. Each change goes through Update,
 * which holds one process-wide mutex while it reads the file with LoadRaw, applies a callback and
 * writes the whole file back with WriteRaw. Upsert, Remove and Edit are such callbacks,
 * PersistFromSpawn builds a row for Upsert, and Write replaces the rows under the same mutex
 * without reading. LoadRaw tells a missing file (no rows, no error) apart from one that cannot be
 * read or decoded, and Update leaves the latter untouched.
 */
#include "daemon/tunnels.h"

#include "base/files.h"
#include "base/format.h"
#include "daemon/session_state.h"

namespace corund::daemon {

namespace {

// Serialises every load-change-write of tunnels.json in the process.
std::mutex& TunnelsUpdateMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Without a clock, times come from the current time in the local zone; the clock feeds both
// cachedAt and each new row's createdAt.
TunnelsState::TunnelsState(std::string host, std::string server, Clock now, WarnLog warn)
    : host_(std::move(host)),
      server_(std::move(server)),
      now_(now ? std::move(now) : Clock([] { return base::Time::Now().Local(); })),
      warn_(std::move(warn)) {}

base::Result<std::string> TunnelsState::Path() const {
  // Empty values are refused here, before SessionStateDir builds the folder that session.json
  // shares.
  if (host_.empty() || server_.empty()) return base::Error::New("tunnels state: host and server are required");
  base::Result<std::string> dir = SessionStateDir(host_, server_);
  if (!dir.ok()) return dir.error();
  return base::JoinPath(*dir, kTunnelsFileName);
}

base::Result<std::optional<TunnelRows>> TunnelsState::LoadRaw() const {
  base::Result<std::string> path = Path();
  if (!path.ok()) return path.error();
  base::Result<std::string> data = base::ReadFile(*path);
  if (!data.ok()) {
    // A missing file is the nullopt case, not an error, so Update hands its callback no rows.
    if (data.error().Is(base::ErrNotExist())) return std::optional<TunnelRows>();
    return base::Errorf("read %s: %w", *path, data.error());
  }
  TunnelsEnvelope env;
  if (base::Error err = base::json::Unmarshal(*data, env)) return base::Errorf("decode %s: %w", *path, err);
  // A decoded file always gives an engaged optional, with a null list read as empty, so only a
  // missing file stays nullopt.
  return std::optional<TunnelRows>(env.Tunnels.value_or(TunnelRows{}));
}

base::Result<TunnelRows> TunnelsState::Load() const {
  auto raw = LoadRaw();
  if (!raw.ok()) return raw.error();
  return raw->value_or(TunnelRows{});
}

// Takes no lock itself: Write and Update call it with TunnelsUpdateMu held. The folder is created
// on every write, since it may not exist yet.
base::Error TunnelsState::WriteRaw(const std::optional<TunnelRows>& rows) {
  base::Result<std::string> path = Path();
  if (!path.ok()) return path.error();
  std::string dir = base::DirName(*path);
  if (base::Error err = base::MkdirAll(dir, base::kPrivateDir)) return base::Errorf("mkdir %s: %w", dir, err);
  TunnelsEnvelope env{rows, now_().Local()};
  std::string data = IndentJSON(base::json::Marshal(env, /*escape_html=*/true));
  // Through a temporary file: a crash or a full disk mid-write must not
  // leave a torn file that the next start would have to discard.
  return base::WriteFileAtomic(*path, data, base::kPrivateFile);
}

base::Error TunnelsState::Write(const TunnelRows& rows) {
  std::lock_guard lock(TunnelsUpdateMu());
  return WriteRaw(rows);
}

base::Error TunnelsState::Update(const char* op, const std::function<void(std::optional<TunnelRows>&)>& change) {
  // The lock spans read, change and write, so two concurrent Upserts each keep the other's row;
  // the file is rewritten even when change leaves the rows as they were.
  std::lock_guard lock(TunnelsUpdateMu());
  auto rows = LoadRaw();
  if (!rows.ok()) {
    // Rows of an unreadable file are still on disk and may be recovered;
    // replacing the file would lose them for good.
    if (warn_) warn_(base::Sprintf("%s: tunnels.json kept unchanged", op), rows.error());
    return rows.error();
  }
  change(*rows);
  return WriteRaw(*rows);
}

base::Error TunnelsState::Upsert(const PersistedTunnelState& row) {
  if (row.TunnelID.empty()) return base::Error::New("upsert tunnel: TunnelID is required");
  return Update("upsert tunnel", [&](std::optional<TunnelRows>& rows) {
    if (!rows) rows.emplace();
    // A match keeps its position in the list; otherwise the row goes to the end. Only the first
    // row with the id is replaced.
    for (auto& r : *rows) {
      if (r.TunnelID == row.TunnelID) {
        r = row;
        return;
      }
    }
    rows->push_back(row);
  });
}

base::Error TunnelsState::Remove(const std::string& tunnel_id) {
  if (tunnel_id.empty()) return base::Error::New("remove tunnel: tunnelID is required");
  return Update("remove tunnel", [&](std::optional<TunnelRows>& rows) {
    if (!rows) return;
    std::erase_if(*rows, [&](const PersistedTunnelState& r) { return r.TunnelID == tunnel_id; });
  });
}

base::Error TunnelsState::Edit(const std::function<void(TunnelRows&)>& edit) {
  return Update("edit tunnels", [&](std::optional<TunnelRows>& rows) {
    // edit always gets a list, empty when there is no file; the result is stored only if a file
    // existed or edit added rows, so an edit that adds nothing to a missing file keeps rows
    // nullopt.
    TunnelRows edited = rows.value_or(TunnelRows{});
    edit(edited);
    if (rows || !edited.empty()) rows = std::move(edited);
  });
}

base::Error TunnelsState::PersistFromSpawn(const std::string& tunnel_id, const std::string& public_url, int64_t port,
                                           const std::string& label, const std::string& session_id,
                                           const std::string& expires_at) {
  PersistedTunnelState row;
  row.TunnelID = tunnel_id;
  row.PublicURL = public_url;
  row.Port = port;
  row.Label = label;
  row.ExpiresAt = expires_at;
  row.SessionID = session_id;
  row.Status = "active";
  // Upsert replaces the whole row, so respawning an existing id also resets its createdAt and
  // status.
  row.CreatedAt = now_().Local();
  return Upsert(row);
}

}  // namespace corund::daemon
