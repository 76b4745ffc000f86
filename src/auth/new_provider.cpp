/*
 * Builds a HydraOAuthAuthProvider from a config store: a keychain that uses the OS credential
 * store with the file keychain behind it, and an HTTPSource on the config's host URL.
 */
#include <memory>

#include "auth/file_keychain.h"
#include "auth/hydra_provider.h"
#include "auth/os_keychain.h"

namespace auth {

std::shared_ptr<HydraOAuthAuthProvider> NewHydraOAuthAuthProvider(
    std::shared_ptr<clientconfig::ConfigStoreImpl> config) {
  auto keychain =
      std::make_shared<OsKeychain>(std::string(kService), newFileKeychain(), std::make_shared<osKeyring>());
  auto bootstrap = std::make_shared<HTTPSource>(config->HostURL(), HTTPClient{}, std::chrono::seconds(4));
  return std::make_shared<HydraOAuthAuthProvider>(std::move(config), std::move(keychain), std::move(bootstrap));
}

}  // namespace auth
