// The desktop's store of sign-in secrets: values addressed by account name.
// OsKeychain keeps them in the operating system's credential store and in
// an encrypted file (FileKeychain); reads prefer the credential store.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace auth {

// The service every desktop secret is filed under.
inline constexpr std::string_view kService = "com.kelvane.cli";

// "auth: no entry": the account holds nothing.
const base::Error& ErrNoEntry();

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The account's value, ErrNoEntry(), or why the store could not be read.
  virtual base::Result<std::string> Get(std::string_view account) = 0;
  virtual base::Error Set(std::string_view account, std::string_view value) = 0;
  // Removing an account that holds nothing succeeds.
  virtual base::Error Delete(std::string_view account) = 0;
};

}  // namespace auth
