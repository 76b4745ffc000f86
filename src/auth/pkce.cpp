/*
 * Makes the random values of a PKCE sign-in. Random bytes are encoded as unpadded base64url, and
 * the verifier's SHA-256 in the same encoding gives the S256 challenge.
 */
#include "auth/pkce.h"

#include "base/encoding.h"
#include "identity/sealing.h"

namespace auth {
namespace {

base::Result<std::string> RandomText(size_t n) {
  std::string bytes = base::RandomBytes(n);
  // RandomBytes returns an empty string on failure, so a size mismatch is how that failure shows.
  if (bytes.size() != n) return base::Error::New("auth: the random source failed");
  return Base64URL(bytes);
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
  // Standard base64 with the padding stripped and '+' and '/' swapped for '-' and '_': 32 bytes
  // give 44 characters ending in one '=', so 43 remain.
  std::string text = base::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

// The challenge is taken over the verifier's text, not over its raw random bytes.
std::string S256Challenge(std::string_view verifier) { return Base64URL(identity::sealing::Sha256(verifier)); }

base::Result<PkcePair> NewPkcePair() {
  auto verifier = RandomText(32);
  if (!verifier.ok()) return verifier.error();
  return PkcePair{S256Challenge(*verifier), *verifier, "S256"};
}

base::Result<std::string> NewState() { return RandomText(16); }

}  // namespace auth
