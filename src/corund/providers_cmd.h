// `corund providers list|get|add|remove|test` and `corund models list`: the
// terminal face of the local provider store, run in a short-lived process
// without starting the daemon.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "providers/models.h"
#include "providers/provider.h"

namespace providers {
class Store;
}

namespace corund {

// What the commands touch outside themselves; tests replace any of it.
struct ProvidersEnv {
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  // Plain log lines ("providers: ..."); the process logger when empty.
  std::function<void(std::string_view)> log;
  // The provider store; providers::OpenStore when empty.
  std::function<base::Result<std::shared_ptr<providers::Store>>()> open_store;
  // A provider's models; providers::ModelsFor when empty.
  std::function<base::Result<std::vector<std::string>>(const providers::Provider&)> models_for;
  // The provider API's own listing (what `providers test` tries);
  // providers::ListProviderModels when empty.
  std::function<providers::ModelListing(const providers::Provider&)> list_models;
  // One variable of the command's environment; the process's when empty.
  std::function<std::string(const std::string&)> getenv;
};

// The arguments after `providers` / `models`; each returns the exit code
// (0, 1 or 2).
int RunProviders(const std::vector<std::string>& args, const ProvidersEnv& env = {});
int RunModels(const std::vector<std::string>& args, const ProvidersEnv& env = {});

// The leaf pages of "providers get", "providers remove", "providers test"
// and "models list".
std::string UsageProvidersGet();
std::string UsageProvidersRemove();
std::string UsageProvidersTest();
std::string UsageModelsList();

}  // namespace corund
