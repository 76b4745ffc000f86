/*
 * Resolves the desktop configuration once and caches either the resolved profile and issuer or the
 * first error. Resolve and every query run ResolveLocked inside state_.With, so concurrent callers
 * share one resolution. Queries copy the cached ResolvedConfig and fall back to an empty one after
 * a failure. The New* factories build a shared store and resolve it at once, returning the store
 * with that error.
 */
#include "clientconfig/config_store.h"

#include "base/files.h"
#include "base/format.h"
#include "clientconfig/config_error.h"
#include "clientconfig/config_file.h"
#include "clientconfig/host_resolution.h"

namespace clientconfig {

ConfigStoreImpl::ConfigStoreImpl(Env env, std::string user_path, std::string project_path)
    : env_(std::move(env)), user_path_(std::move(user_path)), project_path_(std::move(project_path)) {}

base::Error ConfigStoreImpl::Resolve() {
  return state_.With([&](State& s) { return ResolveLocked(s); });
}

base::Error ConfigStoreImpl::ResolveLocked(State& s) const {
  // The flag is set before any check, so a failure is cached in s.err and never retried.
  if (s.resolved) return s.err;
  s.resolved = true;
  // The user file is checked before the project file, and the first broken one stops resolution.
  for (const std::string* path : {&user_path_, &project_path_}) {
    if (base::Error err = CheckConfigFile(*path)) {
      s.err = err;
      return err;
    }
  }
  // An unset mode is accepted; any other value than exactly "remote" fails, with letter case
  // counting.
  if (std::string mode = env_.Mode(); !mode.empty() && mode != "remote") {
    s.err = ConfigError{"config", base::Sprintf("invalid mode %q (only %q accepted)", mode, "remote"),
                        "remove the --mode flag or set KELVANE_MODE=remote"}
                .AsError();
    return s.err;
  }
  ResolvedConfig resolved;
  // The host comes from APIHost alone, never from the files or the environment's host variables.
  resolved.Profile = CloudProfile(APIHost(env_));
  Issuer issuer = IssuerFor(resolved.Profile.HostURL);
  resolved.OIDCIssuer = issuer.URL;
  resolved.IssuerOverridden = issuer.Overridden;
  s.config = std::move(resolved);
  return {};
}

ResolvedConfig ConfigStoreImpl::Resolved() {
  return state_.With([&](State& s) {
    ResolveLocked(s).IgnoreError();  // a failure leaves config empty, which the queries report
    return s.config.value_or(ResolvedConfig{});
  });
}

Profile ConfigStoreImpl::ActiveProfile() { return Resolved().Profile; }
std::string ConfigStoreImpl::HostURL() { return Resolved().Profile.HostURL; }
std::string ConfigStoreImpl::OIDCIssuer() { return Resolved().OIDCIssuer; }
bool ConfigStoreImpl::IssuerOverridden() { return Resolved().IssuerOverridden; }

NewConfigStore NewConfigStoreImplAtPaths(Env env, std::string user_path, std::string project_path) {
  auto store = std::make_shared<ConfigStoreImpl>(std::move(env), std::move(user_path), std::move(project_path));
  base::Error err = store->Resolve();
  return {std::move(store), std::move(err)};
}

NewConfigStore NewConfigStoreImpl(Env env) {
  // The project path is relative, so which file it names depends on the current working folder.
  std::string user = base::JoinPath(base::JoinPath(base::HomeDir(), ".kelvane"), "config.json");
  return NewConfigStoreImplAtPaths(std::move(env), std::move(user), base::JoinPath(".kelvane", "config.json"));
}

}  // namespace clientconfig
