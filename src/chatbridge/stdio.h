// The daemon's line-based JSON-RPC face on standard input and output: one
// request a line in, one answer a line out.
#pragma once

#include <istream>
#include <ostream>

#include "base/context.h"
#include "base/error.h"
#include "daemon/daemon.h"

namespace chatbridge {

// Serves until the input ends or ctx ends (no error) or the input fails (an
// error). The context ends it even while no input comes.
base::Error ServeJSONRPCStdio(const base::Context& ctx, corund::daemon::Daemon& d);
// The same over a file descriptor and a stream.
base::Error ServeJSONRPCFd(const base::Context& ctx, corund::daemon::Daemon& d, int in_fd, std::ostream& out);
// The same over any streams.
base::Error ServeJSONRPC(const base::Context& ctx, corund::daemon::Daemon& d, std::istream& in, std::ostream& out);

}  // namespace chatbridge
