/*
 * Seals and opens the credentials table. SealTable writes the table as JSON with TablePlaintext,
 * draws a fresh salt and nonce, derives a key from the key material with scrypt through DeriveKey,
 * seals the text, and splits the sealed output into ciphertext and trailing tag, each
 * base64-encoded into the envelope. OpenEnvelope reverses this: it decodes the four fields,
 * derives the same key from the stored salt, and rejoins data and tag before opening.
 * FormatEnvelope writes the fields in a fixed order.
 */
#include "auth/cred_envelope.h"

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/format.h"
#include "identity/sealing.h"

namespace auth {
namespace {

constexpr uint64_t kScryptN = 16384;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;
// The 16 MiB comes from 128 × N × r bytes, that is 128 × 16384 × 8.
constexpr uint64_t kScryptMaxMem = 64ull << 20;  // needs 16 MiB; OpenSSL's default ceiling is 32

base::Result<std::string> DeriveKey(std::string_view key_material, std::string_view salt) {
  std::string key(identity::sealing::kKeySize, '\0');
  if (EVP_PBE_scrypt(key_material.data(), key_material.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), kScryptN, kScryptR, kScryptP, kScryptMaxMem,
                     reinterpret_cast<unsigned char*>(key.data()), key.size()) != 1)
    return base::Error::New("auth: scrypt failed");
  return key;
}

}  // namespace

std::string TablePlaintext(const CredTable& table) {
  base::json::Writer w(/*escape_html=*/true);
  w.BeginObject();
  for (const auto& [key, value] : table) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
  return w.Take();
}

base::Result<CredTable> ParseTable(std::string_view text) {
  CredTable table;
  if (base::Error err = base::json::Unmarshal(text, table)) return err;
  return table;
}

base::Result<credEnvelope> SealTable(const CredTable& table, std::string_view key_material) {
  std::string salt = base::RandomBytes(identity::sealing::kSaltSize);
  std::string nonce = base::RandomBytes(identity::sealing::kNonceSize);
  // A short read of random bytes fails the seal rather than sealing with a short salt or nonce.
  if (salt.size() != identity::sealing::kSaltSize || nonce.size() != identity::sealing::kNonceSize)
    return base::Error::New("auth: no random bytes");
  auto key = DeriveKey(key_material, salt);
  if (!key.ok()) return key.error();
  auto sealed = identity::sealing::Seal(*key, nonce, TablePlaintext(table), "");
  if (!sealed.ok()) return sealed.error();
  // The sealed output is the ciphertext followed by the tag: the last kTagSize bytes go to Tag and
  // the rest to Data.
  size_t body = sealed->size() - identity::sealing::kTagSize;
  credEnvelope env;
  env.V = 1;
  env.Salt = base::Base64Encode(salt);
  env.IV = base::Base64Encode(nonce);
  env.Tag = base::Base64Encode(std::string_view(*sealed).substr(body));
  env.Data = base::Base64Encode(std::string_view(*sealed).substr(0, body));
  return env;
}

base::Result<std::string> OpenEnvelope(const credEnvelope& envelope, std::string_view key_material) {
  auto salt = base::Base64Decode(envelope.Salt);
  auto nonce = base::Base64Decode(envelope.IV);
  auto tag = base::Base64Decode(envelope.Tag);
  auto data = base::Base64Decode(envelope.Data);
  // Any field that fails to decode stops the open before scrypt runs.
  for (const auto* part : {&salt, &nonce, &tag, &data})
    if (!part->ok()) return base::Errorf("auth: credentials envelope: %w", part->error());
  auto key = DeriveKey(key_material, *salt);
  if (!key.ok()) return key.error();
  // Data and tag are joined back in the order Seal produced them.
  return identity::sealing::Open(*key, *nonce, *data + *tag, "");
}

std::string FormatEnvelope(const credEnvelope& e) {
  std::string out = base::Sprintf("{\n  \"v\": %d,\n", e.V);
  for (auto [key, value] : {std::pair<const char*, const std::string*>{"salt", &e.Salt},
                            {"iv", &e.IV},
                            {"tag", &e.Tag},
                            {"data", &e.Data}}) {
    out += base::Sprintf("  \"%s\": ", key);
    base::json::AppendQuoted(out, *value, false);
    // Only the last field, data, ends without a comma, so the object stays valid JSON.
    out += std::string_view(key) == "data" ? "\n" : ",\n";
  }
  return out + "}";
}

}  // namespace auth
