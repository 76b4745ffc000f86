/*
 * Implements the keychain command: it checks that the verb and argument count fit get, set or
 * delete, builds the keychain over the file store and the OS keyring, and runs that one operation.
 * A bad shape exits 2, a store error exits 1 with its message, and a successful get prints the
 * value.
 */
#include <cstdio>
#include <memory>

#include "auth/file_keychain.h"
#include "auth/os_keychain.h"
#include "desktop/commands.h"

namespace desktopdev {

int KeychainCommand(const Args& args) {
  const std::string verb = args.empty() ? "" : args[0];
  // Each verb needs an exact count: get and delete take ACCOUNT (2 words), set takes ACCOUNT VALUE
  // (3), so "set a" or "get a b" print usage.
  bool shape_ok = (verb == "get" && args.size() == 2) || (verb == "set" && args.size() == 3) ||
                  (verb == "delete" && args.size() == 2);
  if (!shape_ok) {
    std::fputs("usage: desktop-dev keychain get ACCOUNT | set ACCOUNT VALUE | delete ACCOUNT\n", stderr);
    return 2;
  }
  // The stores as the desktop builds them: the credential store and the file in the user's home.
  auth::OsKeychain keychain(std::string(auth::kService), auth::newFileKeychain(), std::make_shared<auth::osKeyring>());
  // args[1] exists here because every accepted shape has at least two words.
  const std::string& account = args[1];
  base::Error err;
  if (verb == "get") {
    auto value = keychain.Get(account);
    if (value.ok()) {
      std::printf("%s\n", value->c_str());
      return 0;
    }
    err = value.error();
  } else if (verb == "set") {
    err = keychain.Set(account, args[2]);
  } else {
    err = keychain.Delete(account);
  }
  // A successful get has already returned, so a clear error here means set or delete succeeded.
  if (!err) return 0;
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}

}  // namespace desktopdev
