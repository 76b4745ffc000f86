// The daemon's session folder and session.json, which records what this
// daemon is connected to.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace corund::daemon {

struct SessionState {
  std::string Label;
  std::string Host;  // the websocket connect URL, not the REST base
  std::string ServerID;
  std::string ServerName;
  std::string ProjectRoot;
  std::string WorkspaceAlias;
  std::string SessionID;
  base::Time StartedAt;  // the moment of the snapshot, local time
  std::string Version;
  static constexpr std::string_view kJsonName = "SessionState";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("label", &SessionState::Label),
                      F("host", &SessionState::Host),
                      F("serverId", &SessionState::ServerID),
                      F("serverName", &SessionState::ServerName, kOmitEmpty),
                      F("projectRoot", &SessionState::ProjectRoot),
                      F("workspaceAlias", &SessionState::WorkspaceAlias, kOmitEmpty),
                      F("sessionId", &SessionState::SessionID, kOmitEmpty),
                      F("startedAt", &SessionState::StartedAt),
                      F("version", &SessionState::Version, kOmitEmpty)};
  }
  bool operator==(const SessionState&) const = default;
};

inline constexpr std::string_view kSessionStateFileName = "session.json";

// The session folder of one (host value, server id):
// ~/.kelvane/corunds/<host with every char outside [a-zA-Z0-9._-] as "_">_<server>.
// Not created here.
base::Result<std::string> SessionStateDir(std::string_view host, std::string_view server_id);

// Writes session.json in the session folder (two-space indentation, 0600,
// folder 0700), in place under a process-wide lock.
base::Error WriteSessionState(const SessionState& state);

// Compact JSON re-indented with two blanks a level, empty lists and objects
// kept as [] and {}; strings pass unchanged.
std::string IndentJSON(std::string_view compact);

}  // namespace corund::daemon
