// The workspace choice: which workspace (a chat server on the host) this
// computer serves, under which computer label and workspace alias, and
// whether a workspace has to be created first; and the host's session list
// that the choice and the online confirmation read.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace desktopservices {

// One row of the host's session list.
struct DeviceSession {
  std::string ID;
  std::string DeviceFP;
  std::string DeviceLabel;
  std::string WorkspaceAlias;
  std::string ProjectRoot;
  std::string ProjectID;  // the workspace id
  bool IsMain = false;
  std::string Status;  // "online" while the host sees the daemon connected

  bool operator==(const DeviceSession&) const = default;
  static constexpr std::string_view kJsonName = "DeviceSession";
  static constexpr auto JsonFields() {
    using base::json::F;
    using S = DeviceSession;
    return std::tuple{F("id", &S::ID),
                      F("deviceFp", &S::DeviceFP),
                      F("deviceLabel", &S::DeviceLabel),
                      F("workspaceAlias", &S::WorkspaceAlias),
                      F("projectRoot", &S::ProjectRoot),
                      F("projectId", &S::ProjectID),
                      F("isMain", &S::IsMain),
                      F("status", &S::Status)};
  }
};

// One of the user's projects.
struct Project {
  std::string ID;
  std::string Name;
};

struct WorkspaceChoice {
  std::string ID;     // empty when a workspace is to be created
  std::string Name;   // display name, may be empty
  std::string Label;  // the computer label the daemon is started with
  std::string Alias;  // the workspace alias the daemon is started with
  bool Create = false;

  bool operator==(const WorkspaceChoice&) const = default;
};

// The name a workspace is created under when the host knows of none.
inline constexpr std::string_view kDefaultWorkspaceName = "My workspace";

// GET host/api/chat/sessions with the bare access token, within 10 s inside
// ctx. Errors: "list sessions: %w" (transport), "list sessions: HTTP %d",
// "decode /api/chat/sessions: %w"; a body is read up to 16 MiB.
base::Result<std::vector<DeviceSession>> ListSessions(const base::Context& ctx, const std::string& host,
                                                      const std::string& token);

// This device's sessions that name a workspace, in the host's order with
// the main sessions moved first; none for an empty fingerprint.
std::vector<DeviceSession> DeviceSessions(const std::vector<DeviceSession>& sessions, std::string_view fingerprint);

// The choice for the wanted workspace id (may be empty); never fails: with
// nothing known it creates "My workspace".
WorkspaceChoice ResolveWorkspace(std::string_view want, std::string_view fingerprint,
                                 const std::vector<DeviceSession>& sessions, const std::vector<Project>& projects,
                                 std::string_view host_name);

}  // namespace desktopservices
