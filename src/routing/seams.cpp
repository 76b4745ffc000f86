// The round host's branch of the wake entry belongs to the round manager's
// part of the daemon. Until it is in this build, a round-host frame is
// logged and dropped: it makes no decision, so no run.close either.
#include "agentproto/global_agent.h"
#include "observability/logger.h"
#include "routing/wake_handler.h"

namespace routing {

void handleRoundHost(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr&, const agentproto::AgentWake& wake) {
  d.Log()->Warn("classifier.wake.path_unavailable", {{"path", "round_host"},
                                                     {"trace_id", wake.TraceID},
                                                     {"channel_id", wake.ChannelID},
                                                     {"message_id", wake.MessageID}});
}

}  // namespace routing
