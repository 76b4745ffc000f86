// The invoked run: one hosted agent run for one global_agent.invoke frame,
// from its preconditions through the run's events to the clean-up that
// closes it on the host. The handler keeps the frame's task until the run
// has ended, and writes every frame of the run on the connection the
// invoke came on.
#pragma once

#include <memory>
#include <string>

#include "daemon/daemon.h"
#include "runtimes/runtime.h"

namespace agentproto {
struct GlobalAgentInvoke;
}
namespace runtimes {
class EditedFilesTracker;
}

namespace global {

// Whether the daemon has both a host URL and a bearer.
bool CfgSet(corund::daemon::Daemon& d);

void HandleGlobalAgentInvoke(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                             const agentproto::GlobalAgentInvoke& frame);

// The run input of an invocation, without its session key and title.
runtimes::RunInput buildInvokeRunInput(corund::daemon::Daemon& d, const agentproto::GlobalAgentInvoke& invoke,
                                       const std::string& user_message, const std::string& opencode_session,
                                       const std::shared_ptr<runtimes::EditedFilesTracker>& tracker);

// The message posted when a run ended without an answer.
inline constexpr const char* kNoReplyFallback =
    "[received your message but the agent finished without replying \xE2\x80\x94 please retry or check the agent "
    "log]";

}  // namespace global
