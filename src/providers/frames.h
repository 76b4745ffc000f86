// The provider service behind the host's six provider frames: list, get,
// add, remove, test and models_list. Every frame opens the store afresh and
// works on the file, so a provider added here is what `corund providers
// list` and every other daemon see; every failure becomes the answer's
// error text, never a failure of the connection.
#pragma once

#include <memory>

#include "agentproto/typed.h"
#include "base/context.h"

namespace providers {

// The answer to one provider frame; any other payload is answered with a
// provider.list_resp naming its type. ctx is not used: the model listing
// keeps a limit of its own.
std::unique_ptr<agentproto::Typed> HandleProvider(const base::Context& ctx, const agentproto::Typed& payload);

}  // namespace providers
