/*
 * Loads or creates the device key pair and the secret that seals it. Load first creates the folder
 * and settles the secret, which is the passed value, the content of corund.key-secret, or a new
 * one written once. It then opens the existing key file, or generates a new Ed25519 key and seals
 * it. Both files are created through CreateOnce. When another program creates one first, this
 * process reads that file instead of its own, so every process ends up with the same secret and
 * key. IdentityDir picks the folder from the environment, falling back to the home directory.
 */
#include "identity/identity.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "identity/create_once.h"
#include "identity/envelope.h"
#include "identity/sealing.h"

namespace identity {
namespace {

// The secret is 32 bytes, stored in its file as 64 hex digits.
constexpr size_t kSecretSize = 32;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one are treated alike.
  return v ? v : "";
}

base::Result<std::string> UserHomeDir() {
  if (std::string home = Getenv("HOME"); !home.empty()) return home;
  // Falls back to the password database; a null or empty pw_dir leads to the error below.
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return base::Error::New("$HOME is not defined");
}

base::Result<std::string> ParseSecret(const std::string& path, std::string_view text) {
  auto bytes = base::HexDecode(text);
  if (!bytes.ok()) return base::Errorf("identity.loadOrCreateSecret: %s: not hex: %w", path, bytes.error());
  // For example, 62 hex digits decode to 31 bytes and are refused here.
  if (bytes->size() != kSecretSize)
    return base::Errorf("identity.loadOrCreateSecret: %s: expected 32 bytes, got %d", path, bytes->size());
  return bytes;
}

base::Result<std::string> LoadOrCreateSecret(const std::string& dir, std::string_view passed) {
  // A passed secret of any other length, empty included, is ignored and the file is used.
  if (passed.size() == kSecretSize) return std::string(passed);
  std::string path = base::JoinPath(dir, kSecretFile);
  auto text = base::ReadFile(path);
  if (text.ok()) return ParseSecret(path, *text);
  // Any read failure other than a missing file stops here, so an unreadable secret file is never
  // replaced by a new secret.
  if (!text.error().Is(base::ErrNotExist()))
    return base::Errorf("identity.loadOrCreateSecret: read %s: %w", path, text.error());
  std::string secret = base::RandomBytes(kSecretSize);
  if (secret.size() != kSecretSize)
    return base::Errorf("identity.loadOrCreateSecret: rand: %w", base::Error::New("getrandom failed"));
  // Stored as bare hex text with no newline; ParseSecret decodes it the same way.
  base::Error err = CreateOnce(path, base::HexEncode(secret));
  if (err.Is(ErrAlreadyExists())) {
    // The desktop program (or another daemon) made it a moment ago: theirs
    // is the one the key file will be sealed under.
    auto theirs = base::ReadFile(path);
    if (!theirs.ok()) return base::Errorf("identity.loadOrCreateSecret: read %s: %w", path, theirs.error());
    // The losing process drops its own random secret and adopts the file's contents.
    return ParseSecret(path, *theirs);
  }
  if (err) return base::Errorf("identity.loadOrCreateSecret: write %s: %w", path, err);
  return secret;
}

base::Result<Identity> OpenKeyFile(const std::string& path, std::string_view secret) {
  auto env = ReadEnvelope(path);
  if (!env.ok()) return base::Errorf("identity.Load: read envelope: %w", env.error());
  auto priv = OpenEnvelope(secret, *env);
  if (!priv.ok()) return base::Errorf("identity.Load: open envelope: %w", priv.error());
  // IdentityFromPriv takes the public key from the last 32 bytes, while the check below derives
  // one from the first 32.
  Identity id = IdentityFromPriv(*priv);
  // A key whose halves disagree would sign with one public key and announce
  // another; the host would refuse every attestation with no hint why.
  auto derived = sealing::Ed25519PublicFromSeed(id.Private.substr(0, 32));
  // A failed derivation is reported the same way as a mismatch.
  if (!derived.ok() || *derived != id.Public)
    return base::Errorf("identity.Load: open envelope: %s: public key does not match the private key", path);
  return id;
}

}  // namespace

std::string Identity::PublicHex() const { return base::HexEncode(Public); }

std::string Identity::FingerprintHex() const {
  // An Identity built without IdentityFromPriv may have an empty Fingerprint; it is then computed
  // from Public on each call.
  if (!Fingerprint.empty()) return Fingerprint;
  return base::HexEncode(sealing::Sha256(Public));
}

base::Result<std::string> Identity::Sign(std::string_view message) const {
  // Only the seed half goes to Ed25519Sign, which derives the public key again from it.
  if (Private.size() != 64) return base::Errorf("identity: private key is %d bytes, want 64", Private.size());
  return sealing::Ed25519Sign(std::string_view(Private).substr(0, 32), message);
}

Identity IdentityFromPriv(std::string_view priv) {
  Identity id;
  id.Private = std::string(priv);
  // A key shorter than 32 bytes gives an empty Public; OpenKeyFile never gets here with one,
  // because OpenEnvelope enforces 64 bytes.
  id.Public = priv.size() >= 32 ? std::string(priv.substr(priv.size() - 32)) : std::string();
  id.Fingerprint = base::HexEncode(sealing::Sha256(id.Public));
  return id;
}

base::Result<std::string> IdentityDir() {
  if (std::string dir = Getenv("KELVANE_CORUND_KEY_DIR"); !dir.empty()) return dir;
  // The XDG folder uses "kelvane" without the leading dot that the home-directory folder uses.
  if (std::string xdg = Getenv("XDG_CONFIG_HOME"); !xdg.empty()) return base::JoinPath(xdg, "kelvane");
  auto home = UserHomeDir();
  if (!home.ok()) return base::Errorf("identityDir: UserHomeDir: %w", home.error());
  return base::JoinPath(*home, ".kelvane");
}

base::Result<Identity> Load(const std::string& dir, std::string_view secret) {
  if (dir.empty()) return base::Error::New("identity.Load: ConfigDir required");
  if (base::Error err = base::MkdirAll(dir, base::kPrivateDir)) return base::Errorf("identity.Load: mkdir %s: %w", dir, err);
  // The secret is settled first, so a lost secret file is always replaced,
  // even when the key file it sealed is still there.
  auto sec = LoadOrCreateSecret(dir, secret);
  if (!sec.ok()) return sec.error();
  std::string path = base::JoinPath(dir, kKeyFile);
  auto existing = ReadEnvelope(path);
  // A key file that exists but fails to parse or has another format also goes to OpenKeyFile,
  // which reports the error; such a file is never replaced by a new key.
  if (existing.ok() || !existing.error().Is(base::ErrNotExist())) return OpenKeyFile(path, *sec);

  auto priv = sealing::GenerateEd25519();
  if (!priv.ok()) return base::Errorf("identity.Load: ed25519.GenerateKey: %w", priv.error());
  base::Error err = WriteEnvelope(path, *sec, kEnvelopeFormat, *priv);
  // The other program's key opens because both sealed it under the same shared secret file.
  if (err.Is(ErrAlreadyExists())) return OpenKeyFile(path, *sec);  // another program won the race
  if (err) return err;
  // Built from the key just sealed, without reading the file back.
  return IdentityFromPriv(*priv);
}

}  // namespace identity
