// The daemon's line-based JSON-RPC face on standard input and output, for
// the process that holds them: one request a line in, the method being a
// chat tool's name, one answer a line out. Lines are handled one at a time
// with one invocation context made when the face starts (the host settings
// of that moment, no channel or run).
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "bridge/bridge.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"

namespace chatbridge {

// A line may be this long; a longer one ends the face with an error.
inline constexpr size_t kMaxStdioLine = size_t{16} << 20;

using StdioCallFunc = std::function<corund::bridge::ToolCallOutcome(
    corund::daemon::Daemon* d, const std::string& name, const base::json::Value& args,
    const corund::daemon::InvocationContext* inv)>;

// The face over the process's standard input, output and error, calling
// CallTool. Returns at the end of the input (no error), when the input
// fails or a line is too long (the error), or when ctx ends: the hub's
// tasks end with the daemon, even while the input stays open.
base::Error ServeJSONRPCStdio(const base::Context& ctx, corund::daemon::Daemon& d);

// The face's context: the host's REST base, bearer and session id as the
// daemon has them now.
corund::daemon::InvocationContext StdioInvocation(const corund::daemon::Daemon& d);

// The loop, over a file descriptor or a stream. Malformed lines are
// reported on `errors`.
base::Error serveJSONRPC(const base::Context& ctx, int in_fd, std::ostream& out, std::ostream& errors,
                         corund::daemon::Daemon* d, const corund::daemon::InvocationContext& inv,
                         const StdioCallFunc& call);
base::Error serveJSONRPC(const base::Context& ctx, std::istream& in, std::ostream& out, std::ostream& errors,
                         corund::daemon::Daemon* d, const corund::daemon::InvocationContext& inv,
                         const StdioCallFunc& call);

}  // namespace chatbridge
