#include "global/woken_run.h"

#include "agentproto/global_agent.h"
#include "agentproto/run.h"
#include "daemon/invocation.h"
#include "global/serve_supervision.h"
#include "daemon/write_path.h"
#include "global/reply.h"
#include "global/run_close.h"
#include "global/run_forward.h"
#include "global/run_prompt.h"
#include "global/runtime_choice.h"
#include "manager/round_prompt.h"
#include "observability/logger.h"
#include "runtimes/chat_prompt.h"

namespace global {

using corund::daemon::Daemon;

namespace {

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
    corund::daemon::AgentProvider recorded = AgentProviderFor(d, agent_id);
    if (provider.empty()) provider = recorded.ProviderID;
    if (key_env.empty()) key_env = recorded.APIKeyEnv;
  }
  if (key_env.empty() && !provider.empty()) key_env = ProviderKeyEnvName(d, provider);
  if (provider.empty()) provider = LastProviderID(d);
  if (key_env.empty()) key_env = ProviderKeyEnvName(d, "");
  inv.ProviderID = provider;
  inv.APIKeyEnv = key_env;
  return inv;
}

RunShape wokenShape(const Daemon& d) {
  RunShape shape;
  shape.watch = runWatchOptions(d, /*to_end=*/true);
  // A cancel that comes before the run task has started finds nothing to stop.
  shape.stopDuringSetUp = false;
  return shape;
}

}  // namespace

RunWatchOptions runWatchOptions(const Daemon& d, bool to_end) {
  RunWatchOptions o;
  o.idle = d.Runs().Limits.Idle;
  o.max = d.Runs().Limits.Max;
  o.tick = d.Runs().Limits.Tick;
  o.toEnd = to_end;
  return o;
}

std::string postWakeReply(Daemon& d, const WokenAnswer& answer, const replyText& reply, const std::string& status) {
  const std::string& run_id = answer.wake->TraceID;
  auto log = d.Log();
  auto stats = reply.Stats();
  if (stats.parts > 0)
    log->Info("classifier.wake.reply_parts", {{"parts", static_cast<int64_t>(stats.parts)},
                                              {"total_len", static_cast<int64_t>(stats.totalBytes)},
                                              {"reply_len", static_cast<int64_t>(stats.replyBytes)}});
  const size_t len = reply.Len();
  // An agent that answered through a chat tool has answered, with or
  // without closing text: the flag is read before the text is looked at.
  if (answer.posted && answer.posted->load()) {
    if (len > 0)
      log->Info("classifier.wake.closing_text_withheld",
                {{"trace_id", run_id}, {"agent", answer.agentID}, {"reply_len", static_cast<int64_t>(len)}});
    return kRunSucceeded;
  }
  if (len == 0) return status;

  const agentproto::AgentWake& wake = *answer.wake;
  auto addressed = d.Runs().RoundRosters.Addressed(wake.RoundID);
  const bool narrow = !wake.RoutingPolicy || wake.RoutingPolicy->NarrowAnswers;
  if (narrow && !roundPostAllowed(wake.RoundID, addressed, answer.agentID)) {
    log->Info("classifier.wake.round_post_withheld",
              {{"trace_id", run_id},
               {"agent", answer.agentID},
               {"round_id", wake.RoundID},
               {"addressed", static_cast<int64_t>(addressed ? addressed->size() : 0)},
               {"decided", addressed.has_value()}});
    return kRunSucceeded;
  }
  if (auto err = PostOrHoldReply(&d, answer.invoke, reply.Reply(), answer.tracker, answer.generation)) {
    log->Error("classifier.wake.post_reply_failed", {{"trace_id", run_id}, {"err", err}});
    return status;
  }
  return kRunSucceeded;
}

// ---------------------------------------------------------------------------
// The woken run.

WokenRun::WokenRun(Daemon& d, const corund::daemon::WakeDecision& decision, std::string agent_id,
                   std::string agent_slug)
    : AgentRun(d, std::make_shared<agentproto::GlobalAgentInvoke>(), decision.Wake->TraceID, wokenShape(d)),
      wake_(decision.Wake),
      reason_(decision.Reason),
      agentID_(std::move(agent_id)) {
  sessionSlug_ = std::move(agent_slug);
  stampAgentID_ = agentID_;
  // Every failed set-up closes a woken run "failed".
  closeRunID_ = runID_;
}

void WokenRun::RunTask() {
  struct EndOnExit {
    WokenRun& run;
    ~EndOnExit() { run.End(); }
  } end{*this};
  ReadEventsAndAnswer();
}

void WokenRun::Prepare() {
  auto [info, source] = wakeRuntimeFor(d_, agentID_);
  d_.Log()->Info("wake runtime resolved",
                 {{"trace_id", runID_}, {"agent", agentID_}, {"runtime", info.Runtime}, {"source", source}});
  info_ = info;
  *invoke_ = WakeInvoke(d_, *wake_, agentID_, info_);
  keyEnv_ = invoke_->APIKeyEnv;
}

void WokenRun::RuntimeUnavailable(const base::Error& err) {
  d_.Log()->Error("classifier.wake.runtime_for_failed", {{"trace_id", runID_}, {"agent", agentID_}, {"err", err}});
  reportRuntimeUnavailable(d_, corund::daemon::LiveWSConn(&d_), invoke_, err);
}

void WokenRun::SessionResolved(const base::Result<std::string>& session, const std::string& title) {
  auto log = d_.Log();
  log->Info("opencode runtime session resolved", {{"session_id", session.ok() ? *session : std::string()},
                                                  {"title", title},
                                                  {"agent", agentID_},
                                                  {"agent_slug", sessionSlug_},
                                                  {"workspace_session_id", wake_->WorkspaceSessionID}});
  if (!session.ok())
    log->Error("classifier.wake.opencode_session_mint_failed",
               {{"trace_id", runID_}, {"agent", agentID_}, {"err", session.error()}});
}

// Why the agent was woken, the message in its chat context, the peer header
// of a message another agent wrote, and the round blocks.
std::string WokenRun::Prompt() {
  std::string prompt =
      runtimes::BuildMessageContextFor(wakeWhyYouNote(reason_, wake_->CoordinatorNotes, agentID_), wake_->Context) +
      "\n\n" + wake_->Text;
  prompt = peerMessageHeader(invoke_->MessageOrigin, invoke_->PeerAgentName, invoke_->PeerAgentID) + prompt;
  return RoundBlocks(std::move(prompt));
}

// A round wake gets the worker instruction and the round's blocks, and
// tells the round reply store the round's generation.
std::string WokenRun::RoundBlocks(std::string prompt) {
  const agentproto::AgentWake& wake = *wake_;
  if (wake.RoundID <= 0) return prompt;
  std::string worker = wake.RoutingPolicy && !wake.RoutingPolicy->WorkerPrompt.empty()
                           ? wake.RoutingPolicy->WorkerPrompt
                           : d_.Runs().WorkerEmitPrompt();
  if (!worker.empty()) prompt += "\n\n" + fillRoundID(worker, wake.RoundID);
  auto addressed = d_.Runs().RoundRosters.Addressed(wake.RoundID);
  manager::roundPromptInput in = manager::roundPromptInputFromWake(
      &wake, agentID_, addressed.value_or(std::vector<std::string>{}), addressed.has_value());
  if (in.HasContext) {
    outNeighbors_ = in.RoundDescriptor.OutNeighbors;
    generation_ = static_cast<int>(in.RoundDescriptor.T);
  }
  d_.Runs().RoundReplies.ObserveGeneration(wake.RoundID, generation_);
  return manager::composeRoundPrompt(prompt, in);
}

void WokenRun::BeforeStart() {
  if (!d_.Runs().Invocations) return;
  d_.Runs().Invocations->SetInvocationContext(wake_->ChannelID, runID_, agentID_,
                                       d_.Agents ? d_.Agents->ResolveAgentName(agentID_) : std::string());
  contextSet_ = true;
}

runtimes::RunInput WokenRun::Input(const std::string& prompt) {
  runtimes::RunInput in;
  in.ChannelID = wake_->ChannelID;
  in.ParentMessageID = wake_->MessageID;
  in.UserMessage = prompt;
  in.InvocationMode = "wake";
  in.Effort = invoke_->Effort;
  in.AgentSlug = slug_;
  in.SystemPrompt = wakeSystemPrompt(d_, agentID_, info_);
  in.GlobalAgentID = agentID_;
  in.RoundID = wake_->RoundID;
  in.OutNeighbors = outNeighbors_;
  in.Generation = generation_;
  return in;
}

void WokenRun::StartFailed(const base::Error& err) {
  d_.Log()->Error("classifier.wake.runtime_start_failed", {{"trace_id", runID_}, {"agent", agentID_}, {"err", err}});
}

// Every progress event, each finish and the error go to the host on the
// daemon's live connection; while it is down they are lost.
void WokenRun::Forward(agentproto::Typed* event, const char*) { forwardWakeActivity(&d_, event); }

void WokenRun::LogRunError(const agentproto::RunError& err) {
  d_.Log()->Error("classifier.wake.runtime_error", {{"trace_id", runID_}, {"agent", agentID_}, {"message", err.Message}});
}

// Every finish is forwarded; the first one answers, and the run goes on
// reading until its stream ends.
PumpStep WokenRun::Finished(runtimes::RunEvent finish) {
  Forward(finish.get(), "run_finish");
  if (!finished_) {
    status_ = postWakeReply(d_, AnswerTo(), reply_, status_);
    finished_ = true;
  }
  return PumpStep::kGoOn;
}

// A cancel wins over an answer already given; a stream that ended without
// a finish answers with what it gathered.
void WokenRun::Answer() {
  if (watch_->Stopped()) {
    status_ = kRunCancelled;
  } else if (!finished_) {
    status_ = postWakeReply(d_, AnswerTo(), reply_, status_);
  }
}

WokenAnswer WokenRun::AnswerTo() const {
  return WokenAnswer{wake_, invoke_, tracker_, generation_, chatSurface_, agentID_};
}

base::Error StartWokenRun(Daemon& d, const corund::daemon::WakeDecision& decision, const std::string& agent_id,
                          const std::string& agent_slug) {
  auto run = std::make_shared<WokenRun>(d, decision, agent_id, agent_slug);
  // Until the run task owns the run, every way out ends it here.
  struct EndUnlessHandedOver {
    std::shared_ptr<WokenRun>& run;
    ~EndUnlessHandedOver() {
      if (run) run->End();
    }
  } end{run};
  if (!run->SetUp()) return run->SetUpError();
  std::shared_ptr<WokenRun> task_run = std::move(run);
  if (!d.tasks.Spawn("woken run " + decision.Wake->TraceID, [task_run] { task_run->RunTask(); })) {
    // The daemon is shutting down: the run ends here with its clean-ups.
    task_run->Watch()->Stop();
    task_run->RunTask();
  }
  return {};
}

}  // namespace global
