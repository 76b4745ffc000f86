/*
 * Converts TokenSet to and from JSON, and turns the endpoint's relative lifetime into an absolute
 * expiry.
 */
#include "auth/token_set.h"

namespace auth {

std::string EncodeTokenSet(const TokenSet& set) { return base::json::Marshal(set, /*escape_html=*/true); }

base::Result<TokenSet> ParseTokenSet(std::string_view text) {
  TokenSet set;
  if (base::Error err = base::json::Unmarshal(text, set)) return err;
  return set;
}

void stampExpiry(TokenSet& set, int64_t now_ms) {
  // ExpiresIn 3600 at now_ms 1000 gives ExpiresAt 3601000; an expiry that is already stamped is
  // kept.
  if (set.ExpiresIn > 0 && set.ExpiresAt == 0) set.ExpiresAt = now_ms + set.ExpiresIn * 1000;
}

}  // namespace auth
