// What the hub hands to the agent runtimes and chat tools as plain function
// values, so they need not know the hub: the one entry into the permission
// guard, the worker-emit hook that turns a round participant's output into
// a descriptor frame, and the writer of profile frames.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "permguard/guard.h"
#include "permissions/decide.h"
#include "runtimes/runtime.h"

namespace agentproto {
struct GlobalAgentProfile;
}

namespace corund::daemon {
class Daemon;
class EncoderAccessor;
struct HostConn;
}  // namespace corund::daemon

namespace chatbridge {

using corund::daemon::Daemon;
using corund::daemon::EncoderAccessor;
using corund::daemon::HostConn;

// The guard's verdict on a request made on behalf of run_id. An empty run
// id acts for the current invocation. For a run id with no invocation
// context (the run has ended) the policy decides as for any run, but a
// request that needs the user's OK is refused without asking anyone: it
// must never be put to the user in another run's chat.
permguard::Verdict CheckPermission(Daemon& d, const base::Context& ctx, const std::string& run_id,
                                   permissions::Request request);

// A runtime permission function bound to run_id.
runtimes::PermissionFunc PermissionFuncFor(Daemon& d, const std::string& run_id);

// The worker-emit hook over the hub and enc; an empty hook without enc.
runtimes::WorkerEmitHook NewWorkerEmitHook(Daemon& d, std::shared_ptr<EncoderAccessor> enc);

// One global_agent.profile frame on conn (write lock, 15 s deadline).
base::Error writeProfileFrame(const std::shared_ptr<HostConn>& conn, const agentproto::GlobalAgentProfile& frame);

}  // namespace chatbridge
