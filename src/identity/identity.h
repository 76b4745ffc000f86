// The device key: one Ed25519 key pair per computer, kept in the user's
// profile sealed under a random secret, that proves to the host at every
// connection that the daemon runs on an enrolled device.
//
// Two files in the key folder, shared with the desktop program (both create
// them when missing, neither ever rewrites them):
//   corund.key         the private key sealed with AES-256-GCM (JSON envelope)
//   corund.key-secret  64 hex digits: the secret the sealing key comes from
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace identity {

inline constexpr std::string_view kKeyFile = "corund.key";
inline constexpr std::string_view kSecretFile = "corund.key-secret";

// Immutable once loaded; shared without a lock.
struct Identity {
  std::string Private;      // the 64-byte key: its 32-byte seed, then the public key
  std::string Public;       // the 32-byte key
  std::string Fingerprint;  // SHA-256 of Public, 64 lower-case hex digits

  std::string PublicHex() const;
  // Fingerprint, or the SHA-256 of Public when Fingerprint is empty.
  std::string FingerprintHex() const;
  // The 64-byte Ed25519 signature of message.
  base::Result<std::string> Sign(std::string_view message) const;
};

// The key folder, first match wins: $KELVANE_CORUND_KEY_DIR (when not
// empty), $XDG_CONFIG_HOME/kelvane (when not empty), ~/.kelvane.
base::Result<std::string> IdentityDir();

// Loads the key from dir, creating the folder (0700), the secret file and
// the key file (0600) when they are missing. A secret of exactly 32 bytes
// is used in place of the secret file, which is then left alone.
base::Result<Identity> Load(const std::string& dir, std::string_view secret = {});

// The Identity of a 64-byte private key (Public and Fingerprint derived).
Identity IdentityFromPriv(std::string_view priv);

}  // namespace identity
