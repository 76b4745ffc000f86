// Runtime permission requests in the daemon's terms: an ACP agent's
// "session/request_permission" (a tool call and the answer options it
// offers) and an OpenCode permission ask become a permissions::Request the
// permission function decides; for ACP the yes or no becomes one of the
// options the agent offered.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "permissions/decide.h"
#include "runtimes/acp/acp_conn.h"
#include "runtimes/runtime.h"

namespace runtimes {

// The params of "session/request_permission" as read; other keys ignored.
struct ACPPermissionRequest {
  struct Option {
    std::string OptionID;
    std::string Kind;
  };
  std::string SessionID;
  std::string Title;
  std::string Kind;
  std::vector<std::string> Locations;  // the paths, in order
  base::json::Value RawInput;          // an object, or null
  std::vector<Option> Options;

  // Members of the wrong type are left empty.
  static ACPPermissionRequest Decode(const base::json::Value& params);
  // The request to decide, or nothing to decide.
  std::optional<permissions::Request> Request(const std::string& dir) const;
};

// The command of a tool call's raw input: "command" as a string, or its
// string items joined with blanks.
std::string ACPCommandOf(const base::json::Value& raw_input);

// The answer {"outcome": ...} for allowed (or refused), choosing among the
// options the agent offered; "cancelled" when none fits.
base::json::Value ACPPermissionOutcome(const std::vector<ACPPermissionRequest::Option>& options, bool allowed);
base::json::Value ACPCancelledOutcome();

// The handler of the agent's requests when a permission function is
// configured: permission requests of the run's session go to permission
// (with ctx, the run's context); a request for another session, or one
// that ends after the run was cancelled, is answered "cancelled". Other
// methods go to fallback. session_id reports the run's session ("" while
// it is not known).
ACPConn::RequestHandler ACPPermissionAnswerer(std::string dir, PermissionFunc permission, base::Context ctx,
                                              std::function<std::string()> session_id,
                                              ACPConn::RequestHandler fallback);

// OpenCode's permission ask, as its event stream gives it.
struct OpenCodePermissionAsk {
  std::string Permission;  // the kind: "bash", "edit", "read", ...
  std::vector<std::string> Patterns;
  struct {
    std::string Command;
    std::string Filepath;
    std::string URL;
  } Metadata;
};

// The request to decide for an OpenCode ask, or nothing to decide.
std::optional<permissions::Request> OpenCodeRequest(const std::string& dir, const OpenCodePermissionAsk& ask);
// The paths an ask names: its metadata file path, else its patterns
// without a trailing "*" or "**" and slashes, wildcards dropped.
std::vector<std::string> OpenCodeFilePaths(const OpenCodePermissionAsk& ask);

}  // namespace runtimes
