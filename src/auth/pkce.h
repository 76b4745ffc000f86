// Proof Key for Code Exchange and the sign-in state: the random values one
// browser sign-in carries.
#pragma once

#include <string>

#include "base/result.h"

namespace auth {

struct PkcePair {
  std::string CodeChallenge;  // unpadded base64url of the verifier's SHA-256
  std::string CodeVerifier;   // thirty-two random bytes as unpadded base64url: 43 characters
  std::string Method;         // "S256"
};

// A fresh pair; an error only when the random source fails.
base::Result<PkcePair> NewPkcePair();
// Sixteen random bytes as unpadded base64url: 22 characters.
base::Result<std::string> NewState();

// Unpadded base64url of bytes.
std::string Base64URL(std::string_view bytes);
// The challenge that belongs to a verifier.
std::string S256Challenge(std::string_view verifier);

}  // namespace auth
