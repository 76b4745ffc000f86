// Branches of the wake entry that other parts of the daemon serve: the
// responder decision of a human message with candidates, multi-agent
// addressing when several agents are hosted here, the round host's frame and
// the routing report. Until those parts are in this build, a frame that
// reaches one of them is logged and dropped: no decision, so no run.close.
#include "agentproto/global_agent.h"
#include "observability/logger.h"
#include "routing/wake_handler.h"

namespace routing {

namespace {

void Unserved(const std::shared_ptr<observability::Logger>& log, std::string_view path,
              const agentproto::AgentWake& wake) {
  log->Warn("classifier.wake.path_unavailable", {{"path", path},
                                                 {"trace_id", wake.TraceID},
                                                 {"channel_id", wake.ChannelID},
                                                 {"message_id", wake.MessageID}});
}

}  // namespace

void handleResponder(WakeHandler& h, const WakePtr& wake, Clock::time_point) { Unserved(h.Log, "responder", *wake); }

void handleMultiAgent(WakeHandler& h, const WakePtr& wake, Clock::time_point) {
  Unserved(h.Log, "multi_agent", *wake);
}

void handleRoundHost(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr&, const agentproto::AgentWake& wake) {
  Unserved(d.Log(), "round_host", wake);
}

// The report lines come from the multi-agent and responder paths; the
// single-agent pipeline gathers none.
void forwardRouting(corund::daemon::Daemon&, const corund::daemon::HostConnPtr&, const agentproto::AgentWake&,
                    const routingReport&) {}

}  // namespace routing
