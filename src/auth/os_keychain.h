// The desktop's keychain: every value goes to the operating system's
// credential store when that store works, and always to the encrypted file
// as well; reads prefer the credential store and fall back to the file.
//
// Whether the credential store works is found out by a probe on first use
// (os_keyring.h); a failed probe is tried again at the next call, a
// successful one is kept for the life of the object. Without a working
// store the file alone serves, without a word.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/file_keychain.h"
#include "auth/keychain.h"
#include "auth/os_keyring.h"

namespace auth {

class OsKeychain : public Keychain {
 public:
  // credential_store is the unprobed adapter (osKeyring on this platform).
  OsKeychain(std::string service, std::shared_ptr<FileKeychain> file, std::shared_ptr<keytarLike> credential_store);

  // The credential store's value when it has a non-empty one, else the file's.
  base::Result<std::string> Get(std::string_view account) override;
  // Both stores. When the credential store refuses the value, its entry for
  // the account is removed, so that an older value there cannot hide the
  // new one in the file.
  base::Error Set(std::string_view account, std::string_view value) override;
  // Both stores; the file's result counts.
  base::Error Delete(std::string_view account) override;

 private:
  // The probed adapter, or null while the credential store does not work.
  std::shared_ptr<keytarLike> loadKeytar();

  std::mutex mu_;                       // guards keytar_ and serialises probes
  std::shared_ptr<keytarLike> keytar_;  // set by the first successful probe
  const std::shared_ptr<keytarLike> credential_store_;
  const std::string service_;
  const std::shared_ptr<FileKeychain> file_;
};

}  // namespace auth
