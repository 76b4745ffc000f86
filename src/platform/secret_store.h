// The operating system's store of secrets, one text value per (service,
// account). On this platform: the Secret Service (gnome-keyring, KWallet)
// on the session bus, through libsecret, which is loaded on first use: a
// program that never stores a secret maps none of it, and a machine without
// it simply has no store.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace platform {

// "secret store: no such entry": Get found nothing for the pair.
const base::Error& ErrSecretNotFound();

// Every call talks to the store afresh; any task may call. Failures read
// "secret store: <why>" (libsecret missing, no session bus, no Secret
// Service, a locked collection nobody can unlock, ...).
class SecretStore {
 public:
  // The value stored for the pair, or ErrSecretNotFound().
  base::Result<std::string> Get(std::string_view service, std::string_view account) const;
  // Stores value in the default collection, replacing an earlier one. Only
  // UTF-8 text without NUL bytes can be stored; anything else is refused.
  base::Error Set(std::string_view service, std::string_view account, std::string_view value) const;
  // Removes the pair's value; nothing stored is no error.
  base::Error Delete(std::string_view service, std::string_view account) const;
};

}  // namespace platform
