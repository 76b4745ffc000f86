// The primitives the key files are built from, over OpenSSL: scrypt for the
// sealing key, AES-256-GCM for the seal, Ed25519 for keys and signatures.
// Error texts follow the words the key-file messages wrap.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace identity::sealing {

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeySize = 32;

// scrypt(password, salt) with N = 2^17, r = 8, p = 1: a 32-byte key.
base::Result<std::string> DeriveKey(std::string_view password, std::string_view salt);
// AES-256-GCM: ciphertext followed by the 16-byte tag.
base::Result<std::string> Seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad);
// The plaintext, or "cipher: message authentication failed" when the key,
// the data or the additional data do not match the tag.
base::Result<std::string> Open(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad);

// A fresh Ed25519 private key in the 64-byte form (seed, then public key).
base::Result<std::string> GenerateEd25519();
// The public key that a 32-byte seed yields.
base::Result<std::string> Ed25519PublicFromSeed(std::string_view seed);
base::Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);
std::string Sha256(std::string_view data);

}  // namespace identity::sealing
