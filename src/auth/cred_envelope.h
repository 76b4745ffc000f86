// The sealed form of credentials.json: the table of secrets as compact JSON,
// encrypted with AES-256-GCM under a key derived with scrypt (N 16384, r 8,
// p 1) from the 32 bytes of key material in .cred-key, with a fresh salt
// and nonce every time it is sealed.
//
//   {
//     "v": 1,
//     "salt": "<base64 of 16 bytes>",
//     "iv": "<base64 of the 12-byte nonce>",
//     "tag": "<base64 of the 16-byte tag>",
//     "data": "<base64 of the ciphertext>"
//   }
//
// (two-space indentation, no newline after the closing brace).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/result.h"

namespace auth {

inline constexpr size_t kKeyMaterialSize = 32;

struct credEnvelope {
  int64_t V = 0;
  std::string Salt;
  std::string IV;
  std::string Tag;
  std::string Data;
  static constexpr std::string_view kJsonName = "credEnvelope";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("v", &credEnvelope::V), F("salt", &credEnvelope::Salt), F("iv", &credEnvelope::IV),
                      F("tag", &credEnvelope::Tag), F("data", &credEnvelope::Data)};
  }
};

// Entry key -> value; keys in byte order.
using CredTable = std::map<std::string, std::string>;

// The table as one compact JSON object ("{}" when empty).
std::string TablePlaintext(const CredTable& table);
// A JSON object of strings (null reads as empty); anything else is an error.
base::Result<CredTable> ParseTable(std::string_view text);

// Seals the table under key material with a fresh salt and nonce.
base::Result<credEnvelope> SealTable(const CredTable& table, std::string_view key_material);
// The plaintext of a version-1 envelope, or why it cannot be opened.
base::Result<std::string> OpenEnvelope(const credEnvelope& envelope, std::string_view key_material);
// The file's text.
std::string FormatEnvelope(const credEnvelope& envelope);

}  // namespace auth
