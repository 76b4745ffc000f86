// A providers.json written the way a daemon on a computer named `host`
// seals it, for tests of what another computer (or a renamed one) does
// with the file.
#pragma once

#include <openssl/evp.h>
#include <sodium.h>

#include <string>

#include "base/encoding.h"

namespace providers::testing {

inline std::string SealedUnderHost(const std::string& host, const std::string& plaintext_json) {
  if (sodium_init() < 0) return "";
  std::string salt = base::RandomBytes(16);
  std::string key(32, '\0');
  PKCS5_PBKDF2_HMAC(host.data(), static_cast<int>(host.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 100000, EVP_sha256(), static_cast<int>(key.size()),
                    reinterpret_cast<unsigned char*>(key.data()));
  std::string nonce = base::RandomBytes(crypto_secretbox_NONCEBYTES);
  std::string ct(plaintext_json.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(ct.data()),
                        reinterpret_cast<const unsigned char*>(plaintext_json.data()), plaintext_json.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key.data()));
  return "{\"v\":1,\"salt_b64\":\"" + base::Base64Encode(salt) + "\",\"nonce_b64\":\"" + base::Base64Encode(nonce) +
         "\",\"ct_b64\":\"" + base::Base64Encode(ct) + "\"}";
}

inline std::string ThisHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "pinecrest-wayfarer";
  return buf;
}

}  // namespace providers::testing
