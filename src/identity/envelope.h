// corund.key: the sealed private key as a small JSON envelope. The binary
// members are hexadecimal whatever their keys say ("_b64" is historical).
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/result.h"

namespace identity {

inline constexpr std::string_view kEnvelopeFormat = "v1";

struct Envelope {
  std::string Format;
  std::string SaltB64;
  std::string NonceB64;
  std::string CipherB64;

  static constexpr std::string_view kJsonName = "envelope";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("format", &Envelope::Format), F("salt_b64", &Envelope::SaltB64),
                      F("nonce_b64", &Envelope::NonceB64), F("cipher_b64", &Envelope::CipherB64)};
  }
};

// Reads and checks the envelope file; a missing file stays recognisable
// through base::ErrNotExist().
base::Result<Envelope> ReadEnvelope(const std::string& path);
// Seals priv under secret with fresh salt and nonce and creates the file.
base::Error WriteEnvelope(const std::string& path, std::string_view secret, std::string_view format,
                          std::string_view priv);
// The sealed private key, checked to be 64 bytes.
base::Result<std::string> OpenEnvelope(std::string_view secret, const Envelope& env);
// The file text: two-space indentation, one member a line, no final newline.
std::string EncodeEnvelope(const Envelope& env);

}  // namespace identity
