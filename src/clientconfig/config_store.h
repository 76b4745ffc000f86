// The desktop's configuration store: resolves, once, the host profile the
// desktop works with and the issuer that signs the user in.
//
// Resolution checks both configuration files (a broken one stops the
// configuration) and KELVANE_MODE, then builds the built-in "cloud" profile
// on the build's API host. The files' profiles, KELVANE_PROFILE,
// KELVANE_HOST_URL and KELVANE_OIDC_ISSUER change nothing. The result, or
// the error, is kept: a later query reads no file again.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/synchronized.h"
#include "clientconfig/config_source.h"
#include "clientconfig/env.h"
#include "clientconfig/profile.h"

namespace clientconfig {

class ConfigStoreImpl : public ConfigSource {
 public:
  // Does not resolve yet; the New* functions below do at once.
  ConfigStoreImpl(Env env, std::string user_path, std::string project_path);

  // Resolves on the first call; every call returns the first call's error
  // (a ConfigError inside a base::Error), or none.
  base::Error Resolve();

  // The resolved values, each a copy; empty values after a failure.
  Profile ActiveProfile() override;
  std::string HostURL();
  std::string OIDCIssuer() override;
  bool IssuerOverridden() override;

 private:
  struct State {
    bool resolved = false;
    std::optional<ResolvedConfig> config;  // at most one of config and err is set
    base::Error err;
  };
  // The resolved configuration, or an empty one after a failure.
  ResolvedConfig Resolved();
  base::Error ResolveLocked(State& state) const;

  const Env env_;
  const std::string user_path_;
  const std::string project_path_;
  base::Synchronized<State> state_;
};

// A store and the error of its first resolution.
struct NewConfigStore {
  std::shared_ptr<ConfigStoreImpl> store;
  base::Error err;
};

// The user file ~/.kelvane/config.json and the project file
// .kelvane/config.json of the working folder.
NewConfigStore NewConfigStoreImpl(Env env);
NewConfigStore NewConfigStoreImplAtPaths(Env env, std::string user_path, std::string project_path);

}  // namespace clientconfig
