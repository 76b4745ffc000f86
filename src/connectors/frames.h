// The host's two connector frames: connector.secret_set stores or removes
// one connector's secrets, connector.secret_status reports which names are
// stored (never a value). The Google hooks are set at start-up by the
// Google connector tools; until then they do nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agentproto/typed.h"
#include "base/error.h"
#include "connectors/store.h"

namespace connectors {

// Revokes a Google refresh token at Google before its secrets change.
extern std::function<base::Error(const std::string& refresh_token)> RevokeGoogleToken;
// Drops the cached Google access token of a connector whose secrets changed.
extern std::function<void(const std::string& connector_id)> InvalidateGoogleToken;

// The answer to a connector frame (none for any other payload); `store` is
// none when this computer has no secret store.
std::unique_ptr<agentproto::Typed> HandleFrame(const std::shared_ptr<Store>& store, const agentproto::Typed& payload);

}  // namespace connectors
