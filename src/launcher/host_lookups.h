// What the desktop asks the host's REST API before it starts a daemon: the
// user's projects, whether this computer already has a daemon session for a
// project root, a new project, and a one-time ticket for a new daemon.
// Every call takes the API base URL (trailing slashes are cut) and the bare
// access token; none retries or logs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace launcher {

struct ProjectSummary {
  std::string ID;
  std::string Name;
  bool operator==(const ProjectSummary&) const = default;
};

struct FoundSession {
  std::string ID;
  std::string DeviceLabel;
  std::string WorkspaceAlias;
  std::string ProjectRoot;
  std::string ProjectID;
  std::string Status;
  bool operator==(const FoundSession&) const = default;
};

struct SessionContext {
  std::vector<ProjectSummary> Projects;
  std::optional<FoundSession> Session;
};

// Computes the device fingerprint (DeviceFingerprint in the desktop).
using FingerprintFunc = std::function<base::Result<std::string>()>;

// The projects and this device's session for project_root. A 401 or 403
// from the host is the sign-in error record (auth::Error, kind "config")
// that tells the user to sign in again.
base::Result<SessionContext> FetchSessionContext(const base::Context& ctx, const std::string& host,
                                                 const std::string& token, const std::string& project_root,
                                                 const FingerprintFunc& fingerprint);

// The launcher's reading of a session lookup: which chat server and
// session this device has for the project root.
struct LookupResult {
  std::string ServerID;
  std::string SessionID;
};
base::Result<std::optional<LookupResult>> LookupSession(const base::Context& ctx, const std::string& host,
                                                         const std::string& bearer, const std::string& device_fp,
                                                         const std::string& project_root);

struct ProjectRow {
  std::string ID;
  std::string Name;
};
base::Result<ProjectRow> CreateProject(const base::Context& ctx, const std::string& host, const std::string& bearer,
                                       const std::string& name);

// Exactly one of ProjectID and ServerID is set.
struct TicketOptions {
  std::string Host;
  std::string Bearer;
  std::string Label;
  std::string ProjectRoot;
  std::string WorkspaceAlias;
  std::string ProjectID;
  std::string ServerID;
};

struct CorundTicket {
  std::string Ticket;
  std::string ExpiresAt;  // as the host sent it
  std::string ServerID;
  std::string Label;
  std::string ProjectRoot;
};

// A non-200 answer of the credentials endpoint
// (err.As<CredentialsError>()).
struct CredentialsError {
  int StatusCode = 0;
  std::string Body;  // the first 200 bytes, untrimmed
  std::string Text() const;
};

// A one-time ticket with which a new daemon proves itself to the host.
base::Result<CorundTicket> FetchCorundTicket(const base::Context& ctx, const TicketOptions& opts);

}  // namespace launcher
