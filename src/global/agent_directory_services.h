// Two small services beside the agent directory that other parts lean on:
// the daemon's per-host state folder and the writer of the coordinator's
// answer frame.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/agent_directory.h"

namespace agentproto {
struct CoordinatorSelectResp;
}

namespace corund::daemon {
class HostConn;
class Daemon;
}  // namespace corund::daemon

namespace global {

using corund::daemon::Daemon;
using corund::daemon::HostConn;
using corund::daemon::ServingAgentHooks;

// The serving-agent hooks over the hub's wake-routing state (loop gates,
// profile set, own profile), each read at call time so that parts
// installed later still count. For AgentDirectory::SetServingAgentHooks.
ServingAgentHooks ServingAgentHooksFor(Daemon& d);

// The folder for runtime state of (host, server), such as the files of a
// run and the ACP model probes (a folder of PrivateStateDir named like the
// session folder), or "" when it cannot be made.
std::string DaemonStateDir(std::string_view host, std::string_view server);

// Writes the `coordinator.select_resp` frame on the connection through the
// process-wide write path (one lock, 15 s limit). An encoding error is
// returned before anything is written; the connection is not checked for
// attestation.
base::Error SendCoordinatorResp(const std::shared_ptr<HostConn>& conn, const agentproto::CoordinatorSelectResp& resp);

// The same with a writer of one encoded message, called while the
// process-wide write lock is held.
using EncodedFrameWriter = std::function<base::Error(std::string_view bytes)>;
base::Error SendCoordinatorResp(const EncodedFrameWriter& write, const agentproto::CoordinatorSelectResp& resp);

}  // namespace global
