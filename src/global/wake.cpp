#include "global/wake.h"

#include "agentproto/global_agent.h"
#include "base/format.h"
#include "classifier/caches.h"
#include "classifier/eval_log.h"
#include "classifier/loop_gates.h"
#include "daemon/agent_directory.h"
#include "daemon/serve_supervision.h"
#include "daemon/run_state.h"
#include "daemon/write_path.h"
#include "global/run_close.h"
#include "global/runtime_choice.h"
#include "metrics/counter.h"
#include "metrics/daemon_metrics.h"
#include "observability/logger.h"

namespace global {

namespace {

using corund::daemon::Daemon;
using corund::daemon::WakeDecision;

struct RunAgent {
  std::string id;
  std::string slug;
};

// The frame's addressee, else the decision's recipient, else the agent this
// daemon serves.
RunAgent ResolveRunAgent(Daemon& d, const agentproto::AgentWake& wake, const WakeDecision& decision) {
  RunAgent a;
  a.id = wake.GlobalAgentID;
  if (a.id.empty()) a.id = decision.RecipientAgentID;
  if (a.id.empty() && d.Gates) a.id = d.Gates->SelfAgentID();
  if (!a.id.empty() && d.Agents) a.slug = d.Agents->ResolveAgentSlug(a.id);
  if (a.slug.empty()) a.slug = decision.RecipientSlug;
  if (a.slug.empty() && d.Gates) a.slug = d.Gates->SelfSlug();
  return a;
}

// The invoke record of a woken run: where the run answers, the agent's
// runtime settings, and the provider and key variable, taken from the
// settings, else what the daemon recorded for the agent, its provider or
// last.
agentproto::GlobalAgentInvoke WakeInvoke(Daemon& d, const agentproto::AgentWake& wake, const std::string& agent_id,
                                         const corund::daemon::AgentRuntimeInfo& info) {
  agentproto::GlobalAgentInvoke inv;
  inv.RunID = wake.TraceID;
  inv.GlobalAgentID = agent_id;
  inv.ChannelID = wake.ChannelID;
  inv.MessageID = wake.MessageID;
  inv.UserContent = wake.Text;
  inv.Runtime = info.Runtime;
  inv.ModelID = info.ModelID;
  inv.Effort = info.Effort;
  inv.BaseURL = info.BaseURL;
  inv.WorkspaceSessionID = wake.WorkspaceSessionID;
  inv.WorkspaceSessionName = wake.WorkspaceSessionName;
  inv.ContextEpoch = wake.ContextEpoch;
  if (wake.AuthorKind == "agent") {
    inv.MessageOrigin = "agent";
    inv.PeerAgentID = wake.AuthorAgentID.empty() ? wake.AuthorID : wake.AuthorAgentID;
    if (d.Agents) inv.PeerAgentName = d.Agents->ResolveAgentName(inv.PeerAgentID);
  }
  std::string provider = info.ProviderID;
  std::string key_env = info.APIKeyEnv;
  if (provider.empty() || key_env.empty()) {
    corund::daemon::AgentProvider recorded = corund::daemon::AgentProviderFor(d, agent_id);
    if (provider.empty()) provider = recorded.ProviderID;
    if (key_env.empty()) key_env = recorded.APIKeyEnv;
  }
  if (key_env.empty() && !provider.empty()) key_env = corund::daemon::ProviderKeyEnvName(d, provider);
  if (provider.empty()) provider = corund::daemon::LastProviderID(d);
  if (key_env.empty()) key_env = corund::daemon::ProviderKeyEnvName(d, "");
  inv.ProviderID = provider;
  inv.APIKeyEnv = key_env;
  return inv;
}

}  // namespace

const base::Error& ErrWakeRecipientMismatch() {
  static const base::Error err = base::Error::New("wake recipient is not the wake's addressee");
  return err;
}

base::Error RealWakeFn(Daemon& d, const WakeDecision& decision) {
  // 1.
  if (!decision.Wake) return {};
  const agentproto::AgentWake& wake = *decision.Wake;
  auto log = d.Log();

  // 2. A wake may only run the agent the host addressed.
  if (decision.Decision == "wake" && !wake.GlobalAgentID.empty() && !decision.RecipientAgentID.empty() &&
      wake.GlobalAgentID != decision.RecipientAgentID) {
    log->Error("classifier.wake.recipient_mismatch", {{"trace_id", wake.TraceID},
                                                      {"message_id", wake.MessageID},
                                                      {"channel_id", wake.ChannelID},
                                                      {"addressee", wake.GlobalAgentID},
                                                      {"recipient", decision.RecipientAgentID},
                                                      {"reason", decision.Reason}});
    MarkRunTerminal(d, wake.TraceID, kRunFailed);
    return base::Errorf("%w: wake addressed to %s, decision names %s", ErrWakeRecipientMismatch(),
                        wake.GlobalAgentID, decision.RecipientAgentID);
  }

  // 3.
  RunAgent agent = ResolveRunAgent(d, wake, decision);

  // 4.
  const std::string verdict = decision.Decision.empty() ? "no_wake" : decision.Decision;
  const std::string reason = decision.Reason.empty() ? "default" : decision.Reason;
  if (d.DaemonMetrics && d.DaemonMetrics->WakeDecisions)
    d.DaemonMetrics->WakeDecisions->WithLabelValues({verdict, reason})->Inc();

  // 5. The daemon's own threshold, not a per-wake policy threshold.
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
             observability::Attr::JSON("threshold", base::FormatFloat32(d.CosineThreshold)),
             {"duration_ms", decision.DurationMs}});

  // 6.
  if (d.EvalLog) {
    std::string profile_text = d.Profile ? d.Profile->Text() : std::string();
    base::Time now = (d.Now ? d.Now() : base::Time::Now()).Local();
    if (auto err = d.EvalLog->Append(now, classifier::HashText(profile_text), classifier::HashText(wake.Text),
                                     decision.Cosine, d.CosineThreshold, verdict, reason)) {
      log->Warn("classifier.wake.eval_log_append_failed", {{"trace_id", wake.TraceID}, {"err", err}});
    }
  }

  // 7.
  if (verdict != "wake") return {};

  // 8. The count goes back on every way out until a run task owns it.
  std::function<void()> end_run = corund::daemon::BeginRun(d.Runs.get());
  struct EndOnReturn {
    std::function<void()>& fn;
    ~EndOnReturn() {
      if (fn) fn();
    }
  } end_on_return{end_run};

  // 9.
  auto [info, source] = wakeRuntimeFor(d, agent.id);
  log->Info("wake runtime resolved",
            {{"trace_id", wake.TraceID}, {"agent", agent.id}, {"runtime", info.Runtime}, {"source", source}});

  // 10-12.
  auto invoke = std::make_shared<agentproto::GlobalAgentInvoke>(WakeInvoke(d, wake, agent.id, info));

  // 13.
  auto runtime = RuntimeFor(d, *invoke);
  if (!runtime.ok()) {
    log->Error("classifier.wake.runtime_for_failed",
               {{"trace_id", wake.TraceID}, {"agent", agent.id}, {"err", runtime.error()}});
    reportRuntimeUnavailable(d, corund::daemon::LiveWSConn(&d), invoke, runtime.error());
    return runtime.error();
  }

  // 14 onwards start the run and hand it to the run engine, which this build
  // does not have yet: the runtime is ready and nothing runs.
  log->Warn("classifier.wake.run_engine_unavailable", {{"trace_id", wake.TraceID}, {"agent", agent.id}});
  return {};
}

}  // namespace global
