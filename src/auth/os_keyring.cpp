#include "auth/os_keyring.h"

#include "auth/keychain.h"
#include "platform/env.h"

namespace auth {
namespace {

constexpr std::string_view kProbeAccount = "_kelvane_probe_";

}  // namespace

base::Result<std::string> osKeyring::Get(std::string_view service, std::string_view account) {
  return store_.Get(service, account);
}

base::Error osKeyring::Set(std::string_view service, std::string_view account, std::string_view value) {
  return store_.Set(service, account, value);
}

base::Error osKeyring::Delete(std::string_view service, std::string_view account) {
  return store_.Delete(service, account);
}

base::Result<std::shared_ptr<keytarLike>> newOsKeyring(std::shared_ptr<keytarLike> store) {
  // Read from the process environment on purpose, not from a snapshot: the
  // switch must hold whoever built the keychain.
  if (platform::env::Get("KELVANE_KEYCHAIN_BACKEND") == "file")
    return base::Error::New("auth: keyring disabled via KELVANE_KEYCHAIN_BACKEND=file");
  if (base::Error err = store->Set(kService, kProbeAccount, "probe")) return err;
  auto read_back = store->Get(kService, kProbeAccount);
  store->Delete(kService, kProbeAccount).IgnoreError();  // a leftover probe entry harms nothing
  if (!read_back.ok()) return read_back.error();
  return store;
}

}  // namespace auth
