// How the daemon answers an OpenCode permission request: the project's own
// OpenCode configuration first (a tool or pattern it marks "ask" is
// rejected, since no person watches OpenCode here), then the daemon's
// permission policy; what the policy does not cover is allowed once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "runtimes/acp/acp_permission.h"
#include "runtimes/runtime.h"

namespace runtimes {

// The properties of a "permission.asked" event.
struct OpencodePermissionEvent {
  std::string ID;         // "per_..."
  std::string SessionID;  // "ses_..."
  OpenCodePermissionAsk Ask;
};

// The event's properties decoded; none when they are not an object or a
// known member has another type.
std::optional<OpencodePermissionEvent> ParsePermissionEvent(std::string_view properties);

// Byte-wise wildcard match: "?" takes one byte, "*" any run of bytes (one
// back-track point: the last star seen).
bool GlobMatch(std::string_view pattern, std::string_view text);

// The patterns one configuration file marks "ask" for kind: "*" when the
// kind's rule is the string "ask", else the names whose value is "ask" in
// the kind's object. Unreadable content gives none.
std::vector<std::string> AskPatternsFromConfig(std::string_view content, const std::string& kind);

// The ask patterns of opencode.jsonc and opencode.json in dir, sorted and
// without duplicates; read again on every call, so an edit applies to the
// next request.
std::vector<std::string> ProjectAskPatterns(const std::string& dir, const std::string& kind);

// Whether pattern covers the request: "*"; a substring of its command; one
// of its patterns, exactly or as a wildcard. A blank pattern covers nothing.
bool AskMatchesPattern(std::string_view pattern, const OpenCodePermissionAsk& ask);

// "reject" or "once" for a request in project dir (see the file comment);
// permission may be empty.
std::string DecidePermission(const base::Context& ctx, const std::string& dir, const PermissionFunc& permission,
                             const OpenCodePermissionAsk& ask);

}  // namespace runtimes
