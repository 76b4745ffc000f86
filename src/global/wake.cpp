#include "global/wake.h"

#include "agentproto/global_agent.h"
#include "chatbridge/run_records.h"
#include "daemon/channel_directory.h"
#include "daemon/invocation.h"
#include "runtimes/chat_prompt.h"
#include "runtimes/edited_files.h"
#include "runtimes/opencode/opencode_sessions.h"
#include "runtimes/registry.h"
#include "base/format.h"
#include "classifier/caches.h"
#include "classifier/eval_log.h"
#include "classifier/loop_gates.h"
#include "daemon/agent_directory.h"
#include "global/serve_supervision.h"
#include "daemon/run_state.h"
#include "daemon/write_path.h"
#include "global/run_close.h"
#include "global/round_prompt.h"
#include "global/run_prompt.h"
#include "global/run_watch.h"
#include "global/runtime_choice.h"
#include "global/woken_run.h"
#include "metrics/counter.h"
#include "metrics/daemon_metrics.h"
#include "observability/logger.h"

namespace global {

namespace {

using corund::daemon::Daemon;
using corund::daemon::WakeDecision;
using corund::daemon::WakeVerdict;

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
    inv.PeerAgentID = wake.PeerAgentID();
    if (d.Agents) inv.PeerAgentName = d.Agents->ResolveAgentName(inv.PeerAgentID);
  }
  std::string provider = info.ProviderID;
  std::string key_env = info.APIKeyEnv;
  if (provider.empty() || key_env.empty()) {
    corund::daemon::AgentProvider recorded = global::AgentProviderFor(d, agent_id);
    if (provider.empty()) provider = recorded.ProviderID;
    if (key_env.empty()) key_env = recorded.APIKeyEnv;
  }
  if (key_env.empty() && !provider.empty()) key_env = global::ProviderKeyEnvName(d, provider);
  if (provider.empty()) provider = global::LastProviderID(d);
  if (key_env.empty()) key_env = global::ProviderKeyEnvName(d, "");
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
  if (decision.Decision == WakeVerdict::kWake && !wake.GlobalAgentID.empty() && !decision.RecipientAgentID.empty() &&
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
  const std::string verdict(corund::daemon::VerdictText(decision.Decision));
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
    base::Time now = d.TimeNow().Local();
    if (auto err = d.EvalLog->Append(now, classifier::HashText(profile_text), classifier::HashText(wake.Text),
                                     decision.Cosine, d.CosineThreshold, verdict, reason)) {
      log->Warn("classifier.wake.eval_log_append_failed", {{"trace_id", wake.TraceID}, {"err", err}});
    }
  }

  // 7.
  if (decision.Decision != WakeVerdict::kWake) return {};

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
    // Left open, the host would wait for this run for ever.
    MarkRunTerminal(d, wake.TraceID, kRunFailed);
    return runtime.error();
  }

  // 14. The run's own context: neither the frame's handling nor the
  // daemon's stop signal ends it; the watchdog and the host's cancel do.
  auto [run_ctx, cancel_run] = base::WithCancel(base::Context());
  bool task_started = false;
  auto watch = newRunWatch(wake.TraceID, cancel_run, runWatchOptions(/*to_end=*/true));

  // 15.
  if (d.Channels) d.Channels->RefreshChannelsAsync();

  const std::string server_name = d.Channels ? d.Channels->ServerName() : std::string();
  const std::string session_slug =
      !agent.slug.empty() ? agent.slug : (d.Agents ? d.Agents->ResolveAgentSlug(agent.id) : std::string());
  const std::string scope = runtimes::SessionScope(wake.WorkspaceSessionID, wake.ContextEpoch);

  // 16.
  std::string opencode_session;
  if (runtimes::TraitsOf(invoke->Runtime).UsesOpencodeServe && d.OpencodeSessions) {
    const std::string title = ComposeSessionTitle(d, *invoke);
    runtimes::SessionMintContext mint{"", run_ctx, invoke->APIKeyEnv};
    auto session = d.OpencodeSessions->GetOrCreateInWorkspaceSession(mint, session_slug, server_name, scope, title);
    log->Info("opencode runtime session resolved", {{"session_id", session.ok() ? *session : std::string()},
                                                    {"title", title},
                                                    {"agent", agent.id},
                                                    {"agent_slug", session_slug},
                                                    {"workspace_session_id", wake.WorkspaceSessionID}});
    if (!session.ok()) {
      log->Error("classifier.wake.opencode_session_mint_failed",
                 {{"trace_id", wake.TraceID}, {"agent", agent.id}, {"err", session.error()}});
      cancel_run();
      // Left open, the host would wait for this run for ever.
      MarkRunTerminal(d, wake.TraceID, kRunFailed);
      return session.error();
    }
    opencode_session = *session;
  }

  // 17.
  std::string session_key, session_title;
  if (keepsOwnSessions(invoke->Runtime)) {
    session_key = runtimes::SessionKeyFor(session_slug, server_name, scope);
    session_title = ComposeSessionTitle(d, *invoke);
  }

  // 18. The recorder goes again unless the run task takes it over.
  auto tracker = std::make_shared<runtimes::EditedFilesTracker>(d.ProjectRoot);
  auto posted = std::make_shared<std::atomic<bool>>(false);
  chatbridge::SetChatToolRecorder(wake.TraceID, [posted](const std::string& tool) {
    if (chatToolPostsMessage(tool)) posted->store(true);
  });
  struct PendingCleanups {
    bool& started;
    base::CancelFunc cancel;
    std::string run_id;
    ~PendingCleanups() {
      if (started) return;
      cancel();
      chatbridge::SetChatToolRecorder(run_id, nullptr);
    }
  } pending{task_started, cancel_run, wake.TraceID};

  // 19.
  std::string prompt = runtimes::BuildMessageContextFor(
                           wakeWhyYouNote(decision.Reason, wake.CoordinatorNotes, agent.id), wake.Context) +
                       "\n\n" + wake.Text;
  prompt = peerMessageHeader(invoke->MessageOrigin, invoke->PeerAgentName, invoke->PeerAgentID) + prompt;

  // 20.
  std::vector<std::string> out_neighbors;
  int generation = 0;
  if (wake.RoundID > 0) {
    std::string worker = wake.RoutingPolicy && !wake.RoutingPolicy->WorkerPrompt.empty()
                             ? wake.RoutingPolicy->WorkerPrompt
                             : d.WorkerEmitPrompt;
    if (!worker.empty()) prompt += "\n\n" + fillRoundID(worker, wake.RoundID);
    auto addressed = d.RoundRosters.Addressed(wake.RoundID);
    roundPromptInput in = roundPromptInputFromWake(&wake, agent.id, addressed.value_or(std::vector<std::string>{}),
                                                   addressed.has_value());
    if (in.HasContext) {
      out_neighbors = in.RoundDescriptor.OutNeighbors;
      generation = static_cast<int>(in.RoundDescriptor.T);
    }
    d.RoundReplies.ObserveGeneration(wake.RoundID, generation);
    prompt = composeRoundPrompt(prompt, in);
  }

  // 21.
  if (d.Invocations)
    d.Invocations->SetInvocationContext(wake.ChannelID, wake.TraceID, agent.id,
                                        d.Agents ? d.Agents->ResolveAgentName(agent.id) : std::string());

  // 22.
  const std::string start_slug = d.Agents ? d.Agents->ResolveAgentSlug(agent.id) : std::string();
  std::shared_ptr<runtimes::RunHandle> handle;
  auto err = startRunGated(d, invoke->Runtime, start_slug, invoke->ProviderID, invoke->APIKeyEnv, [&]() -> base::Error {
    runtimes::RunInput in;
    in.ChannelID = wake.ChannelID;
    in.ParentMessageID = wake.MessageID;
    in.UserMessage = prompt;
    in.InvocationMode = "wake";
    in.EditedFilesTracker = tracker;
    in.SessionID = opencode_session;
    in.SessionKey = session_key;
    in.SessionTitle = session_title;
    in.Effort = invoke->Effort;
    in.AgentSlug = start_slug;
    in.SystemPrompt = wakeSystemPrompt(d, agent.id, info);
    in.GlobalAgentID = agent.id;
    in.RoundID = wake.RoundID;
    in.OutNeighbors = out_neighbors;
    in.Generation = generation;
    auto started = (*runtime)->Start(run_ctx, wake.TraceID, in);
    if (!started.ok()) return started.error();
    handle = *started;
    return {};
  });

  // 23. A failed run must not stay the current invocation that chat tools
  // without a run id fall back to.
  if (err) {
    log->Error("classifier.wake.runtime_start_failed", {{"trace_id", wake.TraceID}, {"agent", agent.id}, {"err", err}});
    if (d.Invocations) d.Invocations->ClearInvocationContextIf(wake.TraceID);
    MarkRunTerminal(d, wake.TraceID, kRunFailed);
    return err;
  }

  // 24.
  WokenRun run;
  run.daemon = &d;
  run.endRun = std::move(end_run);
  run.cancel = cancel_run;
  run.handle = handle;
  run.wake = decision.Wake;
  run.tracker = tracker;
  run.generation = generation;
  run.invoke = invoke;
  run.posted = posted;
  run.agentID = agent.id;
  run.watch = watch;
  task_started = true;
  end_run = nullptr;
  auto shared_run = std::make_shared<WokenRun>(std::move(run));
  if (!d.tasks.Spawn("woken run " + wake.TraceID, [shared_run] { RunWokenTask(std::move(*shared_run)); })) {
    // The daemon is shutting down: the run ends here with its clean-ups.
    watch->Stop();
    RunWokenTask(std::move(*shared_run));
  }
  return {};
}

}  // namespace global
