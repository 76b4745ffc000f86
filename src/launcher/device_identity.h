// The device fingerprint as the desktop reads it: the same two key files
// the daemon uses (corund.key sealed under corund.key-secret), created when
// missing so that whichever program runs first on a computer makes them.
// Nothing is cached: every call reads the files again.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "clientconfig/env.h"
#include "identity/envelope.h"

namespace launcher {

// The key folder, created (0700) at every call: KELVANE_CORUND_KEY_DIR from
// env itself, else $XDG_CONFIG_HOME/kelvane, else ~/.kelvane, else .kelvane
// in the working folder when the home folder is unknown.
base::Result<std::string> IdentityDir(const clientconfig::Env& env);

// The 32 secret bytes of the file at path, written first (64 lower-case hex
// digits, 0600) when the file is missing.
base::Result<std::string> LoadOrCreateSecret(const std::string& path);

// The envelope of the key file at path; nullopt when the file is missing.
base::Result<std::optional<identity::Envelope>> ReadEnvelope(const std::string& path);

// The key file's text as the desktop writes it: members in name order,
// two-space indentation.
std::string EncodeCorundEnvelope(const identity::Envelope& env);

// A new key pair sealed under secret into the key file at path, which is
// created whole or not at all; its fingerprint. identity::ErrAlreadyExists
// when the file exists (it is never replaced).
base::Result<std::string> GenerateAndWriteIdentity(const std::string& path, const std::string& secret);

// The fingerprint of the key in the folder env names, creating what is
// missing: 64 lower-case hex digits of SHA-256 over the public key.
base::Result<std::string> ComputeDeviceFP(const clientconfig::Env& env);

// ComputeDeviceFP over a fresh snapshot of the process environment.
base::Result<std::string> DeviceFingerprint();

}  // namespace launcher
