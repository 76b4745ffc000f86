// The OpenID Connect token record: what the token endpoint answers, and,
// stamped with the client and issuer, what the desktop keeps in its token
// store (one compact JSON object).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/result.h"

namespace auth {

struct TokenSet {
  std::string AccessToken;
  std::string ClientID;  // the client the tokens were issued to (set here, not by the server)
  int64_t ExpiresIn = 0;  // seconds, as the token endpoint gave it
  int64_t ExpiresAt = 0;  // Unix milliseconds, stamped here; 0: never expires
  std::string IDToken;    // kept, never parsed
  std::string Issuer;     // the issuer the tokens came from (set here)
  std::string RefreshToken;
  std::string Scope;
  std::string TokenType;  // as returned, not used

  static constexpr std::string_view kJsonName = "TokenSet";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("access_token", &TokenSet::AccessToken),
                      F("client_id", &TokenSet::ClientID, kOmitEmpty),
                      F("expires_in", &TokenSet::ExpiresIn, kOmitEmpty),
                      F("expires_at", &TokenSet::ExpiresAt, kOmitEmpty),
                      F("id_token", &TokenSet::IDToken, kOmitEmpty),
                      F("issuer", &TokenSet::Issuer, kOmitEmpty),
                      F("refresh_token", &TokenSet::RefreshToken, kOmitEmpty),
                      F("scope", &TokenSet::Scope, kOmitEmpty),
                      F("token_type", &TokenSet::TokenType)};
  }
  bool operator==(const TokenSet&) const = default;
};

// Compact JSON, keys in the order above, empty optional keys left out.
std::string EncodeTokenSet(const TokenSet& set);
// A JSON object with the keys above (others ignored); a value of the wrong
// type is an error.
base::Result<TokenSet> ParseTokenSet(std::string_view text);

// When the lifetime is positive and no expiry is stamped yet, the expiry is
// now_ms plus the lifetime.
void stampExpiry(TokenSet& set, int64_t now_ms);

}  // namespace auth
