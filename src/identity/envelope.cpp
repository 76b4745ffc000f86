/*
 * Reads, writes and opens the sealed private-key file. WriteEnvelope draws a fresh salt and nonce,
 * derives an AES key from the secret with sealing::DeriveKey, and seals the key with the format
 * string as additional data. It then hex-encodes the three binary parts into an Envelope and
 * creates the file through CreateOnce, which fails rather than replace an existing file.
 * OpenEnvelope reverses these steps and checks the plaintext length. ReadEnvelope only parses and
 * checks the format; it decrypts nothing.
 */
#include "identity/envelope.h"

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "identity/create_once.h"
#include "identity/sealing.h"

namespace identity {

// The 64-byte Ed25519 form: the 32-byte seed followed by the 32-byte public key.
constexpr size_t kPrivateKeySize = 64;

base::Result<Envelope> ReadEnvelope(const std::string& path) {
  auto text = base::ReadFile(path);
  // The read error is returned unwrapped, so callers can still match a missing file.
  if (!text.ok()) return text.error();
  Envelope env;
  if (base::Error err = base::json::Unmarshal(*text, env)) return base::Errorf("readEnvelope: parse: %w", err);
  // Any other format is refused before a key is derived for it.
  if (env.Format != kEnvelopeFormat)
    return base::Errorf("readEnvelope: unknown format %q (regenerate with a fresh Save)", env.Format);
  return env;
}

std::string EncodeEnvelope(const Envelope& env) {
  std::string out = "{\n";
  // Writes one quoted key and value; last drops the trailing comma so the text stays valid JSON.
  // The keys follow the same order as JsonFields.
  auto member = [&](std::string_view key, std::string_view value, bool last) {
    out += "  ";
    base::json::AppendQuoted(out, key, false);
    out += ": ";
    base::json::AppendQuoted(out, value, false);
    out += last ? "\n" : ",\n";
  };
  member("format", env.Format, false);
  member("salt_b64", env.SaltB64, false);
  member("nonce_b64", env.NonceB64, false);
  member("cipher_b64", env.CipherB64, true);
  out += "}";
  return out;
}

base::Error WriteEnvelope(const std::string& path, std::string_view secret, std::string_view format,
                          std::string_view priv) {
  // A short result from RandomBytes is treated as a failed random source.
  std::string salt = base::RandomBytes(sealing::kSaltSize);
  if (salt.size() != sealing::kSaltSize) return base::Errorf("writeEnvelope: rand: %w", base::Error::New("getrandom failed"));
  auto key = sealing::DeriveKey(secret, salt);
  if (!key.ok()) return base::Errorf("writeEnvelope: scrypt: %w", key.error());
  std::string nonce = base::RandomBytes(sealing::kNonceSize);
  if (nonce.size() != sealing::kNonceSize)
    return base::Errorf("writeEnvelope: rand nonce: %w", base::Error::New("getrandom failed"));
  // The format is sealed as additional data, so opening with a different format string fails
  // authentication.
  auto sealed = sealing::Seal(*key, nonce, priv, format);
  if (!sealed.ok()) return base::Errorf("writeEnvelope: gcm: %w", sealed.error());
  Envelope env{std::string(format), base::HexEncode(salt), base::HexEncode(nonce), base::HexEncode(*sealed)};
  // The error is wrapped with %w, so Load can still detect ErrAlreadyExists through it.
  if (base::Error err = CreateOnce(path, EncodeEnvelope(env)))
    return base::Errorf("writeEnvelope: write %s: %w", path, err);
  return {};
}

base::Result<std::string> OpenEnvelope(std::string_view secret, const Envelope& env) {
  auto salt = base::HexDecode(env.SaltB64);
  if (!salt.ok()) return base::Errorf("openEnvelope: salt: %w", salt.error());
  auto nonce = base::HexDecode(env.NonceB64);
  if (!nonce.ok()) return base::Errorf("openEnvelope: nonce: %w", nonce.error());
  // Refused here, before the cipher sees it: GCM takes 12-byte nonces only.
  if (nonce->size() != sealing::kNonceSize)
    return base::Errorf("openEnvelope: nonce: %d bytes, want %d", nonce->size(), sealing::kNonceSize);
  auto cipher = base::HexDecode(env.CipherB64);
  if (!cipher.ok()) return base::Errorf("openEnvelope: cipher: %w", cipher.error());
  // The slow scrypt run only starts once all three fields have decoded.
  auto key = sealing::DeriveKey(secret, *salt);
  if (!key.ok()) return base::Errorf("openEnvelope: scrypt: %w", key.error());
  auto plain = sealing::Open(*key, *nonce, *cipher, env.Format);
  if (!plain.ok()) return base::Errorf("openEnvelope: gcm.Open: %w", plain.error());
  // This check runs after authentication: a correctly sealed 32-byte plaintext is still refused.
  if (plain->size() != kPrivateKeySize)
    return base::Errorf("openEnvelope: plaintext len = %d, want %d", plain->size(), kPrivateKeySize);
  return plain;
}

}  // namespace identity
