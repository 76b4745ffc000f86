// The daemon's line-based JSON-RPC face on standard input and output: one
// request a line in, one answer a line out.
#pragma once

#include <istream>
#include <ostream>

#include "base/context.h"
#include "base/error.h"
#include "daemon/daemon.h"

namespace chatbridge {

// Serves until the input ends (nil) or fails (an error).
base::Error ServeJSONRPCStdio(const base::Context& ctx, corund::daemon::Daemon& d);
// The same over any streams.
base::Error ServeJSONRPC(const base::Context& ctx, corund::daemon::Daemon& d, std::istream& in, std::ostream& out);

}  // namespace chatbridge
