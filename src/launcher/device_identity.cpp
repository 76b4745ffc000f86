/*
 * Finds or creates this computer's identity key and returns its fingerprint. ComputeDeviceFP picks
 * the key folder, loads or makes the 32-byte secret, then reads the key file, an envelope of hex
 * salt, nonce and ciphertext. It either opens that envelope with a key derived from the secret or
 * generates a new Ed25519 key, seals it and writes it. Both files are written through CreateOnce;
 * when another program creates one first, that program's file is read rather than replaced. The
 * secret must exist before the key, because the key is sealed under it.
 */
#include "launcher/device_identity.h"

#include <cstdlib>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "identity/create_once.h"
#include "identity/identity.h"
#include "identity/sealing.h"

namespace launcher {
namespace {

// Length of the decoded secret; on disk it is 64 hex digits.
constexpr size_t kSecretSize = 32;
// An opened plaintext must be exactly this long, because FingerprintOf reads its bytes 32 to 63.
constexpr size_t kPlaintextSize = 64;

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give "", which callers treat as not set.
  return v ? v : "";
}

std::string FingerprintOf(std::string_view priv) {
  // Hashes only the last 32 of the 64 bytes and hex-encodes the 32-byte digest into 64 digits; the
  // first 32 bytes never reach the fingerprint.
  return base::HexEncode(identity::sealing::Sha256(priv.substr(32, 32)));
}

// Opens an existing key file. The nonce length is checked here because the
// cipher would otherwise be handed a nonce it cannot take.
base::Result<std::string> OpenIdentity(const identity::Envelope& env, const std::string& secret) {
  namespace sealing = identity::sealing;
  auto salt = base::HexDecode(env.SaltB64);
  if (!salt.ok()) return base::Errorf("corund.key: bad salt: %w", salt.error());
  auto nonce = base::HexDecode(env.NonceB64);
  if (!nonce.ok()) return base::Errorf("corund.key: bad nonce: %w", nonce.error());
  if (nonce->size() != sealing::kNonceSize)
    return base::Errorf("corund.key: bad nonce: want 12 bytes, got %d", nonce->size());
  auto cipher = base::HexDecode(env.CipherB64);
  if (!cipher.ok()) return base::Errorf("corund.key: bad ciphertext: %w", cipher.error());
  // A ciphertext shorter than the tag cannot hold one, so it is turned away before the costly
  // scrypt derivation.
  if (cipher->size() < sealing::kTagSize) return base::Error::New("corund.key: ciphertext shorter than AES-GCM tag");
  // The same secret with the stored salt gives back the sealing key; a different secret makes Open
  // fail below.
  auto key = sealing::DeriveKey(secret, *salt);
  if (!key.ok()) return base::Errorf("corund.key: scrypt: %w", key.error());
  // env.Format is passed to Open just as GenerateAndWriteIdentity passed kEnvelopeFormat to Seal;
  // ReadEnvelope has already required the two to be equal.
  auto plain = sealing::Open(*key, *nonce, *cipher, env.Format);
  if (!plain.ok()) return base::Errorf("corund.key: decrypt: %w", plain.error());
  if (plain->size() != kPlaintextSize)
    return base::Errorf("corund.key: plaintext is %d bytes, want 64", plain->size());
  return FingerprintOf(*plain);
}

}  // namespace

base::Result<std::string> IdentityDir(const clientconfig::Env& env) {
  std::string dir;
  // KELVANE_CORUND_KEY_DIR is read from env, but XDG_CONFIG_HOME comes straight from the process,
  // so a caller-built Env can redirect only the first.
  if (std::string set = env.Get("KELVANE_CORUND_KEY_DIR"); !set.empty()) {
    dir = set;
  } else if (std::string xdg = ProcessEnv("XDG_CONFIG_HOME"); !xdg.empty()) {
    dir = base::JoinPath(xdg, "kelvane");
  } else if (std::string home = base::HomeDir(); !home.empty()) {
    dir = base::JoinPath(home, ".kelvane");
  } else {
    dir = ".kelvane";
  }
  // MkdirAll runs even when the folder exists; its error is returned as is, without the path
  // added.
  if (base::Error err = base::MkdirAll(dir, base::kPrivateDir)) return err;
  return dir;
}

base::Result<std::string> LoadOrCreateSecret(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    // Only a missing file leads to creation; any other read error is returned unchanged.
    if (!text.error().Is(base::ErrNotExist())) return text.error();
    std::string secret = base::RandomBytes(kSecretSize);
    // A short read from the random source is an error rather than a shorter secret.
    if (secret.size() != kSecretSize)
      return base::Errorf("generate secret: %w", base::Error::New("random source failed"));
    // Made whole or not at all: a start killed mid-write must not leave a
    // secret that no later start can read. Another program (a daemon the
    // user started) that made it first wins, and its secret is read.
    base::Error err = identity::CreateOnce(path, base::HexEncode(secret));
    // The raw 32 bytes are returned, not the hex text written to disk.
    if (!err) return secret;
    if (!err.Is(identity::ErrAlreadyExists())) return base::Errorf("write secret: %w", err);
    text = base::ReadFile(path);
    if (!text.ok()) return text.error();
  }
  // Whitespace such as a trailing newline is trimmed first; 64 hex digits plus "\n" decode to 32
  // bytes, while 62 digits give 31 and fail the length check.
  auto bytes = base::HexDecode(base::TrimSpace(*text));
  if (!bytes.ok()) return base::Errorf("%s: bad hex: %w", path, bytes.error());
  if (bytes->size() != kSecretSize)
    return base::Errorf("%s: must decode to %d bytes, got %d", path, kSecretSize, bytes->size());
  return bytes;
}

base::Result<std::optional<identity::Envelope>> ReadEnvelope(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    // A missing key file is not an error: the empty optional tells ComputeDeviceFP to create one.
    if (text.error().Is(base::ErrNotExist())) return std::optional<identity::Envelope>();
    return text.error();
  }
  identity::Envelope env;
  if (base::Error err = base::json::Unmarshal(*text, env)) return base::Errorf("%s: bad json: %w", path, err);
  // Any other format is refused before decryption is tried.
  if (env.Format != identity::kEnvelopeFormat)
    return base::Errorf("%s: unknown envelope format %q", path, env.Format);
  return std::optional<identity::Envelope>(std::move(env));
}

// Writes the members in a fixed order, each on its own line with two spaces before it and a comma
// after every member but salt_b64, then a closing brace with no trailing newline.
std::string EncodeCorundEnvelope(const identity::Envelope& env) {
  std::string out = "{\n";
  auto member = [&](std::string_view key, std::string_view value, bool last) {
    out += "  ";
    base::json::AppendQuoted(out, key, false);
    out += ": ";
    base::json::AppendQuoted(out, value, false);
    out += last ? "\n" : ",\n";
  };
  member("cipher_b64", env.CipherB64, false);
  member("format", env.Format, false);
  member("nonce_b64", env.NonceB64, false);
  member("salt_b64", env.SaltB64, true);
  out += "}";
  return out;
}

base::Result<std::string> GenerateAndWriteIdentity(const std::string& path, const std::string& secret) {
  namespace sealing = identity::sealing;
  auto priv = sealing::GenerateEd25519();
  if (!priv.ok()) return base::Errorf("generate keypair: %w", priv.error());
  std::string salt = base::RandomBytes(sealing::kSaltSize);
  if (salt.size() != sealing::kSaltSize)
    return base::Errorf("generate salt: %w", base::Error::New("random source failed"));
  std::string nonce = base::RandomBytes(sealing::kNonceSize);
  if (nonce.size() != sealing::kNonceSize)
    return base::Errorf("generate nonce: %w", base::Error::New("random source failed"));
  auto key = sealing::DeriveKey(secret, salt);
  if (!key.ok()) return base::Errorf("scrypt: %w", key.error());
  // kEnvelopeFormat goes both to Seal and into env.Format, so OpenIdentity later hands Open the
  // same value.
  auto sealed = sealing::Seal(*key, nonce, *priv, identity::kEnvelopeFormat);
  if (!sealed.ok()) return base::Errorf("gcm: %w", sealed.error());
  // Salt, nonce and ciphertext are stored as hex, matching the HexDecode calls in OpenIdentity.
  identity::Envelope env{std::string(identity::kEnvelopeFormat), base::HexEncode(salt), base::HexEncode(nonce),
                         base::HexEncode(*sealed)};
  // Never replaced once made, as the daemon's reader expects, and made whole
  // or not at all (a temporary file linked into place), so a kill during the
  // write leaves no torn key behind.
  if (base::Error err = identity::CreateOnce(path, EncodeCorundEnvelope(env))) {
    // ErrAlreadyExists is returned as it is, so ComputeDeviceFP can tell a lost race from a failed
    // write.
    if (err.Is(identity::ErrAlreadyExists())) return err;
    return base::Errorf("write envelope: %w", err);
  }
  // The fingerprint comes from the key just generated, so the file is not read back.
  return FingerprintOf(*priv);
}

base::Result<std::string> ComputeDeviceFP(const clientconfig::Env& env) {
  auto dir = IdentityDir(env);
  if (!dir.ok()) return base::Errorf("identity dir: %w", dir.error());
  // The secret is loaded before the key file is read, since a new key must be sealed under it.
  auto secret = LoadOrCreateSecret(base::JoinPath(*dir, identity::kSecretFile));
  if (!secret.ok()) return secret.error();
  std::string key_path = base::JoinPath(*dir, identity::kKeyFile);
  auto envelope = ReadEnvelope(key_path);
  if (!envelope.ok()) return envelope.error();
  if (!envelope->has_value()) {
    auto made = GenerateAndWriteIdentity(key_path, *secret);
    // Success, or any error other than a lost creation race, ends the call here.
    if (made.ok() || !made.error().Is(identity::ErrAlreadyExists())) return made;
    // A daemon made the key between the read and the write: open its key.
    envelope = ReadEnvelope(key_path);
    if (!envelope.ok()) return envelope.error();
    if (!envelope->has_value()) return base::Errorf("%s: vanished after it was created", key_path);
  }
  // An existing key is opened and its key material hashed; a wrong secret shows up as the decrypt
  // error.
  return OpenIdentity(**envelope, *secret);
}

base::Result<std::string> DeviceFingerprint() { return ComputeDeviceFP(clientconfig::NewEnv()); }

}  // namespace launcher
