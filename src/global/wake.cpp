/*
 * Takes each routing decision for a wake frame and decides what happens to it. A wake whose
 * decision names an agent other than the frame's addressee is refused and its run marked failed.
 * Otherwise it works out the run's agent and slug, counts and logs the decision, appends an
 * evaluation line, and starts a woken run only for a wake verdict. RealWakeFn fixes this order:
 * the recipient check comes before any recording, so a refused wake is neither counted nor logged
 * as a decision, and recording comes before the verdict test, so no-wake decisions are recorded
 * too.
 */
#include "global/wake.h"

#include "agentproto/global_agent.h"
#include "base/format.h"
#include "classifier/caches.h"
#include "classifier/eval_log.h"
#include "classifier/loop_gates.h"
#include "daemon/agent_directory.h"
#include "global/run_close.h"
#include "global/woken_run.h"
#include "metrics/counter.h"
#include "metrics/daemon_metrics.h"
#include "observability/logger.h"

namespace global {

namespace {

using corund::daemon::Daemon;
using corund::daemon::WakeDecision;
using corund::daemon::WakeVerdict;

// The agent a run belongs to. Either field may stay empty when none of the sources gives a value.
struct RunAgent {
  std::string id;
  std::string slug;
};

// The frame's addressee, else the decision's recipient, else the agent this
// daemon serves.
RunAgent ResolveRunAgent(Daemon& d, const agentproto::AgentWake& wake, const WakeDecision& decision) {
  // Id and slug fall back separately. For example, a frame with no addressee and a decision naming
  // agent X gives id X; if the directory returns no slug for X, the decision's slug is used, and
  // failing that the gates' own slug.
  RunAgent a;
  a.id = wake.GlobalAgentID;
  if (a.id.empty()) a.id = decision.RecipientAgentID;
  if (a.id.empty() && d.Routing().Gates) a.id = d.Routing().Gates->SelfAgentID();
  if (!a.id.empty() && d.Agents) a.slug = d.Agents->ResolveAgentSlug(a.id);
  if (a.slug.empty()) a.slug = decision.RecipientSlug;
  if (a.slug.empty() && d.Routing().Gates) a.slug = d.Routing().Gates->SelfSlug();
  return a;
}

// The host addressed the frame to one agent; a wake may run only that one.
base::Error CheckRecipient(Daemon& d, const WakeDecision& decision) {
  const agentproto::AgentWake& wake = *decision.Wake;
  // Only a wake where both ids are set and differ is refused. No-wake decisions, frames without an
  // addressee and decisions without a recipient all pass.
  if (decision.Decision != WakeVerdict::kWake || wake.GlobalAgentID.empty() || decision.RecipientAgentID.empty() ||
      wake.GlobalAgentID == decision.RecipientAgentID)
    return {};
  d.Log()->Error("classifier.wake.recipient_mismatch", {{"trace_id", wake.TraceID},
                                                        {"message_id", wake.MessageID},
                                                        {"channel_id", wake.ChannelID},
                                                        {"addressee", wake.GlobalAgentID},
                                                        {"recipient", decision.RecipientAgentID},
                                                        {"reason", decision.Reason}});
  // The frame's trace id is the run id, so this closes, as failed, the run that will now never
  // start.
  MarkRunTerminal(d, wake.TraceID, kRunFailed);
  return base::Errorf("%w: wake addressed to %s, decision names %s", ErrWakeRecipientMismatch(), wake.GlobalAgentID,
                      decision.RecipientAgentID);
}

// Counts the decision, logs it ("classifier.wake", with the daemon's own
// threshold, not a per-wake policy threshold) and appends its evaluation
// line.
void RecordDecision(Daemon& d, const WakeDecision& decision, const RunAgent& agent) {
  const agentproto::AgentWake& wake = *decision.Wake;
  auto log = d.Log();
  const std::string verdict(corund::daemon::VerdictText(decision.Decision));
  // An empty reason becomes "default" in the metric label, the log and the evaluation line alike.
  const std::string reason = decision.Reason.empty() ? "default" : decision.Reason;
  if (d.DaemonMetrics && d.DaemonMetrics->WakeDecisions)
    d.DaemonMetrics->WakeDecisions->WithLabelValues({verdict, reason})->Inc();
  log->Info("classifier.wake",
            {{"trace_id", wake.TraceID},
             {"message_id", wake.MessageID},
             {"channel_id", wake.ChannelID},
             {"thread_id", wake.ThreadID},
             {"agent_slug", agent.slug},
             observability::Attr::Group("loop_gates", {{"self_filter", decision.LoopGates.SelfFilter},
                                                       {"message_cap", decision.LoopGates.MessageCap},
                                                       {"mention_bypass", decision.LoopGates.MentionBypass},
                                                       {"edge_check", decision.LoopGates.EdgeCheck}}),
             {"decision", verdict},
             {"reason", reason},
             // Numbers in their 32-bit shortest form, as eval.jsonl writes them.
             observability::Attr::JSON("cosine", base::FormatFloat32(decision.Cosine)),
             observability::Attr::JSON("threshold", base::FormatFloat32(d.Routing().CosineThreshold)),
             {"duration_ms", decision.DurationMs}});
  // Without an evaluation log the decision is only counted and logged.
  if (!d.Routing().EvalLog) return;
  std::string profile_text = d.Routing().Profile ? d.Routing().Profile->Text() : std::string();
  base::Time now = d.TimeNow().Local();
  // Only hashes of the profile text and of the wake text go into the line. A failed append is
  // logged as a warning and does not change the result.
  if (auto err = d.Routing().EvalLog->Append(now, classifier::HashText(profile_text), classifier::HashText(wake.Text),
                                   decision.Cosine, d.Routing().CosineThreshold, verdict, reason)) {
    log->Warn("classifier.wake.eval_log_append_failed", {{"trace_id", wake.TraceID}, {"err", err}});
  }
}

}  // namespace

const base::Error& ErrWakeRecipientMismatch() {
  // Built once and returned by reference, so every mismatch error wraps this one value with %w.
  static const base::Error err = base::Error::New("wake recipient is not the wake's addressee");
  return err;
}

base::Error RealWakeFn(Daemon& d, const WakeDecision& decision) {
  // A decision without a frame has nothing to check, record or run.
  if (!decision.Wake) return {};
  if (base::Error err = CheckRecipient(d, decision)) return err;
  const RunAgent agent = ResolveRunAgent(d, *decision.Wake, decision);
  RecordDecision(d, decision, agent);
  // A no-wake decision ends here, after it has been recorded.
  if (decision.Decision != WakeVerdict::kWake) return {};
  return StartWokenRun(d, decision, agent.id, agent.slug);
}

}  // namespace global
