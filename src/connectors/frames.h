// The host's two connector frames: connector.secret_set stores or removes
// one connector's secrets, connector.secret_status reports which names are
// stored (never a value). The Google hooks come from the Google connector
// tools; until those are wired they do nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agentproto/typed.h"
#include "base/error.h"
#include "connectors/store.h"

namespace connectors {

// What the Google connector tools do when a connector's secrets change; each
// is empty until those tools are wired, and an empty hook does nothing.
struct GoogleHooks {
  // Revokes a Google refresh token at Google before its secrets change.
  std::function<base::Error(const std::string& refresh_token)> RevokeToken;
  // Drops the cached Google access token of a connector whose secrets changed.
  std::function<void(const std::string& connector_id)> InvalidateToken;
};

// The hooks the daemon installs at start-up, once the Google connector
// tools exist; until then both are empty.
void SetGoogleHooks(GoogleHooks hooks);
GoogleHooks InstalledGoogleHooks();

// The answer to a connector frame (none for any other payload); `store` is
// none when this computer has no secret store.
std::unique_ptr<agentproto::Typed> HandleFrame(const std::shared_ptr<Store>& store, const agentproto::Typed& payload,
                                               const GoogleHooks& google = {});

}  // namespace connectors
