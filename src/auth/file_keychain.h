// The encrypted file every desktop secret is also kept in:
// ~/.kelvane/credentials.json, sealed under the key material in
// ~/.kelvane/.cred-key (cred_envelope.h). The folder is made 0700, both
// files 0600.
//
// Reading is forgiving: content that cannot be parsed, decoded or decrypted
// (a replaced key file, a foreign format) reads as an empty store, and a
// file of plain JSON strings is read as the table itself and sealed at the
// next write. Only a file that exists but cannot be read is an error, and
// then nothing is written over it: Set fails with that error rather than
// replacing entries it could not see. Writes go to a temporary file that is
// renamed over the old one, so a crash leaves the old file or the new one.
// Accounts and values must be UTF-8 text (the table is JSON).
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "auth/cred_envelope.h"
#include "auth/keychain.h"

namespace auth {

class FileKeychain : public Keychain {
 public:
  // The store in home's .kelvane folder, its entries filed under service.
  FileKeychain(const std::string& home, std::string service);

  base::Result<std::string> Get(std::string_view account) override;
  base::Error Set(std::string_view account, std::string_view value) override;
  base::Error Delete(std::string_view account) override;

  const std::string& credPath() const { return credPath_; }
  const std::string& keyPath() const { return keyPath_; }

 private:
  // The stored table; an error only when the file exists and cannot be read.
  base::Result<CredTable> read() const;
  base::Error write(const CredTable& table) const;
  // The 32 bytes of .cred-key, made (or replaced, when of another length)
  // with fresh random bytes.
  base::Result<std::string> keyMaterial() const;
  base::Result<std::string> encrypt(const CredTable& table) const;
  base::Result<CredTable> decrypt(const credEnvelope& envelope) const;
  std::string entryKey(std::string_view account) const;

  mutable std::shared_mutex mu_;  // reads together, writes one at a time (in this process)
  const std::string credPath_;
  const std::string keyPath_;
  const std::string service_;
};

// The store in the user's home folder ("." when it cannot be determined).
std::shared_ptr<FileKeychain> newFileKeychain();

}  // namespace auth
