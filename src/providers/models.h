// What the rest of the daemon asks of a provider record besides storing it:
// finding one by id (Lookup) and listing the models its API offers
// (ModelsFor).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "providers/provider.h"

namespace providers {

// The ids the provider's own API lists for its style. When that fails or
// lists none and the record names a default model, that model alone; else
// the listing's error, or an empty list when there was none.
base::Result<std::vector<std::string>> ModelsFor(const Provider& p);

// One answer of the provider's model listing: the API's HTTP status (0 when
// none came) and the ids it lists, or why it lists none. An error status
// carries the start of the API's own text; an answer without a "data" list
// is no listing.
struct ModelListing {
  int Status = 0;
  base::Result<std::vector<std::string>> Models = std::vector<std::string>{};
};

// One GET of the provider's "/v1/models" listing (10 s limit of its own).
ModelListing ListProviderModels(const Provider& p);

// "/v1/models" under the base URL: trailing "/" dropped, then one "/v1".
std::string ModelsURL(const std::string& base_url);

// The locally stored provider with that id, else the first of `daemon_set`
// with it. Both failures wrap ErrProviderNotFound().
base::Result<Provider> Lookup(const std::string& id, const std::vector<Provider>& daemon_set);

}  // namespace providers
