#include "global/wake.h"

#include "agentproto/global_agent.h"
#include "metrics/daemon_metrics.h"
#include "observability/logger.h"

namespace global {

base::Error RealWakeFn(corund::daemon::Daemon& d, const corund::daemon::WakeDecision& decision) {
  std::string trace, channel, message, thread;
  if (decision.Wake) {
    trace = decision.Wake->TraceID;
    channel = decision.Wake->ChannelID;
    message = decision.Wake->MessageID;
    thread = decision.Wake->ThreadID;
  }
  d.Log()->Info("classifier.wake",
                {{"trace_id", trace},
                 {"message_id", message},
                 {"channel_id", channel},
                 {"thread_id", thread},
                 {"agent_id", decision.RecipientAgentID},
                 {"agent_slug", decision.RecipientSlug},
                 {"decision", decision.Decision},
                 {"reason", decision.Reason},
                 {"cosine", static_cast<double>(decision.Cosine)},
                 {"duration_ms", decision.DurationMs}});
  if (d.DaemonMetrics && d.DaemonMetrics->WakeDecisions)
    d.DaemonMetrics->WakeDecisions->WithLabelValues({decision.Decision, decision.Reason})->Inc();
  return {};
}

}  // namespace global
