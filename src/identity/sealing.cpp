/*
 * Wraps OpenSSL EVP calls as small functions over byte strings. DeriveKey runs scrypt. GcmContext
 * prepares an AES-256-GCM context, which Seal and Open then feed with the additional data and the
 * body; Seal appends the 16-byte tag and Open splits it off. Ed25519 keys come from a 32-byte seed
 * through PrivateKeyFromSeed, used for both public-key derivation and signing. OpenSSL objects are
 * held in unique_ptrs with custom deleters, so every early return frees them.
 */
#include "identity/sealing.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include "base/encoding.h"
#include "base/format.h"

namespace identity::sealing {
namespace {

// scrypt needs 128 * r * N bytes (128 MiB here); OpenSSL's default ceiling
// is 32 MiB, so the ceiling is raised for this one derivation.
constexpr uint64_t kScryptN = uint64_t{1} << 17;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;
// Requests needing more than this ceiling make scrypt fail rather than allocate.
constexpr uint64_t kScryptMaxMem = 256ull << 20;

// The newest OpenSSL error as text, clearing the queue.
std::string OpenSSLError(std::string_view what) {
  // ERR_get_error removes the earliest queued code; the clear then drops any others, so no stale
  // entry reaches a later message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Zero means nothing was queued; only the label is returned.
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Sprintf("%s: %s", what, buf);
}

// Casts for OpenSSL's unsigned char API; the std::string& overload gives a writable pointer, so
// the string must already have its final size.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Sizes are checked before OpenSSL sees them: a 32-byte key and a 12-byte nonce.
base::Result<CipherCtx> GcmContext(bool encrypt, std::string_view key, std::string_view nonce) {
  if (key.size() != kKeySize) return base::Errorf("crypto/aes: invalid key size %d", key.size());
  if (nonce.size() != kNonceSize) return base::Errorf("cipher: incorrect nonce length given to GCM");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Error::New(OpenSSLError("EVP_CIPHER_CTX_new"));
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The cipher is set first, then the IV length, and only then the key and nonce, because the
  // nonce length must be known before the nonce is loaded.
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1)
    return base::Error::New(OpenSSLError("aes-256-gcm init"));
  return ctx;
}

base::Result<Pkey> PrivateKeyFromSeed(std::string_view seed) {
  if (seed.size() != 32) return base::Errorf("ed25519: bad seed length: %d", seed.size());
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size()));
  if (!key) return base::Error::New(OpenSSLError("ed25519 private key"));
  return key;
}

}  // namespace

base::Result<std::string> DeriveKey(std::string_view password, std::string_view salt) {
  // Pre-sized to 32 bytes; scrypt writes exactly key.size() bytes.
  std::string key(kKeySize, '\0');
  if (EVP_PBE_scrypt(password.data(), password.size(), U(salt), salt.size(), kScryptN, kScryptR, kScryptP,
                     kScryptMaxMem, U(key), key.size()) != 1)
    return base::Error::New(OpenSSLError("scrypt"));
  return key;
}

base::Result<std::string> Seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad) {
  auto ctx = GcmContext(true, key, nonce);
  if (!ctx.ok()) return ctx.error();
  int len = 0;
  // GCM ciphertext is as long as the plaintext, so for example a 64-byte key seals to 80 bytes,
  // which is 160 hex digits in the envelope.
  std::string out(plaintext.size() + kTagSize, '\0');
  // The first update with a null output buffer feeds the additional data; Final writes nothing for
  // GCM; the tag lands right after the ciphertext.
  if (EVP_EncryptUpdate(ctx->get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx->get(), U(out), &len, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), U(out) + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, U(out) + plaintext.size()) != 1)
    return base::Error::New(OpenSSLError("aes-256-gcm seal"));
  return out;
}

base::Result<std::string> Open(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  // Every failure after the size check returns this same text, whatever step failed.
  static const base::Error kAuthFailed = base::Error::New("cipher: message authentication failed");
  // Input shorter than a tag cannot be authentic.
  if (sealed.size() < kTagSize) return kAuthFailed;
  auto ctx = GcmContext(false, key, nonce);
  if (!ctx.ok()) return ctx.error();
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  // Copied so that the writable U overload can pass it to SET_TAG.
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  int len = 0;
  bool ok = EVP_DecryptUpdate(ctx->get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx->get(), U(out), &len, U(body), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx->get(), U(out) + len, &len) == 1;
  // A failed tag check leaves errors queued; clearing them keeps them out of later OpenSSLError
  // messages.
  ERR_clear_error();
  // On failure the bytes decrypted before the tag check are discarded, never returned.
  if (!ok) return kAuthFailed;
  return out;
}

base::Result<std::string> Ed25519PublicFromSeed(std::string_view seed) {
  auto key = PrivateKeyFromSeed(seed);
  if (!key.ok()) return key.error();
  std::string pub(32, '\0');
  size_t len = pub.size();
  // len is both the buffer size and the length written; anything other than 32 counts as failure.
  if (EVP_PKEY_get_raw_public_key(key->get(), U(pub), &len) != 1 || len != 32)
    return base::Error::New(OpenSSLError("ed25519 public key"));
  return pub;
}

base::Result<std::string> GenerateEd25519() {
  std::string seed = base::RandomBytes(32);
  if (seed.size() != 32) return base::Error::New("getrandom failed");
  auto pub = Ed25519PublicFromSeed(seed);
  if (!pub.ok()) return pub.error();
  // The 64-byte form: seed, then public key.
  return seed + *pub;
}

base::Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  auto key = PrivateKeyFromSeed(seed);
  if (!key.ok()) return key.error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 takes no digest (nullptr) and must be signed in one call with EVP_DigestSign.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), U(sig), &len, U(message), message.size()) != 1 || len != 64)
    return base::Error::New(OpenSSLError("ed25519 sign"));
  return sig;
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  // One-shot SHA-256 into the 32-byte buffer sized above.
  SHA256(U(data), data.size(), U(out));
  return out;
}

}  // namespace identity::sealing
