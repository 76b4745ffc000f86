/*
 * Holds the text of the admin help page, which the release-session action writes to standard error
 * for --help and after usage errors, listing its flags, their environment fallbacks and the
 * default host.
 */
#include "admin/admin.h"

namespace admin {

// The page is a raw string literal with static storage, so the returned view stays valid for the
// whole life of the process.
std::string_view HelpPage() {
  return R"(NAME
kelvane-corund admin — host-side admin actions (release-session).

SYNOPSIS
  kelvane-corund admin release-session [--host <url>] [--bearer <token>] [--timeout <duration>] <session-id>

DESCRIPTION
Calls DELETE on the host's /api/chat/sessions/<session-id> with the device
bearer, so that a daemon whose old session the host still holds can register
again. 404 and 410 count as success: the session is already gone. Afterwards,
register again with the correct --project-root.

OPTIONS
  --host <url>    zt-host base URL (default: CORUND_HOST, else http://127.0.0.1:4317)
  --bearer <token>    device bearer for the host (defaults to CORUND_BEARER)
  --timeout <duration>    request timeout (default 10s)

ENVIRONMENT
  CORUND_BEARER    device bearer, used when --bearer is not given
  CORUND_HOST    host base URL, used when --host is not given

EXIT STATUS
0  Success
1  Unhandled error
2  Usage error (bad flag, missing arg, unknown sub-verb)
3  Authentication required
4  Host unreachable or network error

EXAMPLES
  $ CORUND_BEARER=... kelvane-corund admin release-session 5f0c3a9e-2b7d-4c1e-9a55-0d1f2e3c4b5a

SEE ALSO
  kelvane-corund(1)
)";
}

}  // namespace admin
