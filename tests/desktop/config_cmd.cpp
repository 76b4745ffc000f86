/*
 * Prints the active profile (name, mode, host, scopes) and the issuer from the configuration store
 * built from the environment, or the store's error with exit code 1.
 */
#include <cstdio>

#include "base/strings.h"
#include "clientconfig/config_store.h"
#include "desktop/commands.h"

namespace desktopdev {

int ConfigCommand(const Args& args) {
  if (!args.empty()) {
    std::fputs("usage: desktop-dev config\n", stderr);
    return 2;
  }
  auto [store, err] = clientconfig::NewConfigStoreImpl(clientconfig::NewEnv());
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  clientconfig::Profile p = store->ActiveProfile();
  // Scopes are joined with single spaces, and the override flag prints as the word true or false.
  std::printf("profile: %s\nmode: %s\nhost: %s\nscopes: %s\nissuer: %s\nissuer overridden: %s\n", p.Name.c_str(),
              p.Mode.c_str(), p.HostURL.c_str(), base::Join(p.Scopes, " ").c_str(), store->OIDCIssuer().c_str(),
              store->IssuerOverridden() ? "true" : "false");
  return 0;
}

}  // namespace desktopdev
