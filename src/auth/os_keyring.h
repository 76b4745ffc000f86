// The adapter between OsKeychain and the operating system's credential
// store, and the probe that decides whether that store works here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/secret_store.h"

namespace auth {

// The credential store's operations, by (service, account).
class keytarLike {
 public:
  virtual ~keytarLike() = default;
  // The stored value; an error (or "") when there is none or the store fails.
  virtual base::Result<std::string> Get(std::string_view service, std::string_view account) = 0;
  virtual base::Error Set(std::string_view service, std::string_view account, std::string_view value) = 0;
  virtual base::Error Delete(std::string_view service, std::string_view account) = 0;
};

// keytarLike on this platform's credential store (platform::SecretStore).
class osKeyring : public keytarLike {
 public:
  base::Result<std::string> Get(std::string_view service, std::string_view account) override;
  base::Error Set(std::string_view service, std::string_view account, std::string_view value) override;
  base::Error Delete(std::string_view service, std::string_view account) override;

 private:
  platform::SecretStore store_;
};

// The probe: store only when KELVANE_KEYCHAIN_BACKEND in the process
// environment is not exactly "file" ("auth: keyring disabled via
// KELVANE_KEYCHAIN_BACKEND=file") and a probe entry ("_kelvane_probe_" of
// the desktop's service) can be set and read back. The probe entry is
// deleted again whatever happens after it was set.
base::Result<std::shared_ptr<keytarLike>> newOsKeyring(std::shared_ptr<keytarLike> store);

}  // namespace auth
