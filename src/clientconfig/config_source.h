// What sign-in reads of the desktop's configuration: the active profile and
// the issuer that signs the user in. The configuration store is the one
// implementation; tests put their own in its place.
#pragma once

#include <string>

#include "clientconfig/profile.h"

namespace clientconfig {

class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  virtual Profile ActiveProfile() = 0;
  // The resolved issuer URL.
  virtual std::string OIDCIssuer() = 0;
  // Whether that issuer was derived from the host rather than the build's
  // default.
  virtual bool IssuerOverridden() = 0;
};

}  // namespace clientconfig
