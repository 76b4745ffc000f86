#include "global/agent_run.h"

#include "agentproto/global_agent.h"
#include "agentproto/orchestrator.h"
#include "agentproto/run.h"
#include "chatbridge/run_records.h"
#include "daemon/channel_directory.h"
#include "daemon/invocation.h"
#include "daemon/run_state.h"
#include "global/run_state_hub.h"
#include "global/run_close.h"
#include "global/run_forward.h"
#include "global/run_prompt.h"
#include "global/runtime_choice.h"
#include "runtimes/chat_prompt.h"
#include "runtimes/edited_files.h"
#include "runtimes/opencode/opencode_sessions.h"
#include "runtimes/registry.h"

namespace global {

AgentRun::AgentRun(corund::daemon::Daemon& d, std::shared_ptr<agentproto::GlobalAgentInvoke> invoke,
                   std::string run_id, RunShape shape)
    : d_(d), invoke_(std::move(invoke)), runID_(std::move(run_id)), status_(kRunFailed), shape_(std::move(shape)) {}

AgentRun::~AgentRun() = default;

// ---------------------------------------------------------------------------
// The set-up.

bool AgentRun::SetUp() {
  CountRun();
  Prepare();
  if (!ChooseRuntime()) return false;
  OpenWatch();
  TrackEditedFiles();
  RefreshChannels();
  if (!OpenOpencodeSession()) return false;
  // From here on every way out closes the run.
  closeRunID_ = runID_;
  OwnSessionKey();
  RecordChatTools();
  const std::string prompt = Prompt();
  BeforeStart();
  return StartGated(prompt);
}

// The count goes back when the run ends, whichever way.
void AgentRun::CountRun() { endRun_ = corund::daemon::BeginRun(d_.Runs().Counter.get()); }

bool AgentRun::ChooseRuntime() {
  auto runtime = RuntimeFor(d_, *invoke_);
  if (!runtime.ok()) {
    // Left open, the host would wait for this run for ever.
    closeRunID_ = runID_;
    setUpError_ = runtime.error();
    RuntimeUnavailable(runtime.error());
    return false;
  }
  runtime_ = *runtime;
  return true;
}

// The run's own context: neither the frame's handling nor the daemon's stop
// signal ends it; the watchdog and the run's stop (the host's cancel, the
// daemon's shut-down) do.
void AgentRun::OpenWatch() {
  auto [run_ctx, cancel_run] = base::WithCancel(base::Context());
  runCtx_ = run_ctx;
  cancelRun_ = cancel_run;
  watch_ = newRunWatch(runID_, cancel_run, shape_.watch);
  if (shape_.stopDuringSetUp) RegisterStop();
}

// The host's agent.run_cancel for the run id reaches the watchdog's Stop.
void AgentRun::RegisterStop() {
  unregisterStop_ = RegisterRunStop(&d_, runID_, [w = watch_] { w->Stop(); });
}

void AgentRun::TrackEditedFiles() { tracker_ = std::make_shared<runtimes::EditedFilesTracker>(d_.ProjectRoot); }

void AgentRun::RefreshChannels() {
  if (d_.Channels) d_.Channels->RefreshChannelsAsync();
}

namespace {

std::string serverNameOf(corund::daemon::Daemon& d) { return d.Channels ? d.Channels->ServerName() : std::string(); }

std::string scopeOf(const agentproto::GlobalAgentInvoke& invoke) {
  return runtimes::SessionScope(invoke.WorkspaceSessionID, invoke.ContextEpoch);
}

}  // namespace

// A run on the shared OpenCode serve process continues the agent's session
// of its workspace there.
bool AgentRun::OpenOpencodeSession() {
  slug_ = d_.Agents ? d_.Agents->ResolveAgentSlug(invoke_->GlobalAgentID) : std::string();
  if (sessionSlug_.empty()) sessionSlug_ = slug_;
  if (!runtimes::TraitsOf(invoke_->Runtime).UsesOpencodeServe || !d_.OpencodeSessions) return true;
  const std::string title = ComposeSessionTitle(d_, *invoke_);
  runtimes::SessionMintContext mint{"", runCtx_, keyEnv_, d_.Launcher};
  auto session = d_.OpencodeSessions->GetOrCreateInWorkspaceSession(mint, sessionSlug_, serverNameOf(d_),
                                                                    scopeOf(*invoke_), title);
  SessionResolved(session, title);
  if (!session.ok()) {
    setUpError_ = session.error();
    return false;
  }
  opencodeSession_ = *session;
  return true;
}

// A runtime that keeps its own sessions continues the conversation of its
// session key.
void AgentRun::OwnSessionKey() {
  if (!keepsOwnSessions(invoke_->Runtime)) return;
  sessionKey_ = runtimes::SessionKeyFor(sessionSlug_, serverNameOf(d_), scopeOf(*invoke_));
  sessionTitle_ = ComposeSessionTitle(d_, *invoke_);
}

void AgentRun::RecordChatTools() {
  if (!d_.Runs().ChatRuns) return;
  d_.Runs().ChatRuns->SetRecorder(runID_, [tool = chatTool_, surface = chatSurface_](const std::string& name) {
    tool->store(true);
    if (chatToolPostsMessage(name)) surface->store(true);
  });
  recorderSet_ = true;
}

bool AgentRun::StartGated(const std::string& prompt) {
  runtimes::RunInput in = Input(prompt);
  in.EditedFilesTracker = tracker_;
  in.SessionID = opencodeSession_;
  in.SessionKey = sessionKey_;
  if (!sessionTitle_.empty()) in.SessionTitle = sessionTitle_;
  if (d_.Runs().Invocations) in.BridgeCredential = d_.Runs().Invocations->CredentialFor(runID_);
  base::Error err = startRunGated(d_, invoke_->Runtime, slug_, invoke_->ProviderID, keyEnv_, [&]() -> base::Error {
    auto started = runtime_->Start(runCtx_, runID_, in);
    if (!started.ok()) return started.error();
    handle_ = *started;
    return {};
  });
  if (err) {
    setUpError_ = err;
    StartFailed(err);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The pump.

void AgentRun::ReadEventsAndAnswer() {
  if (Pump() != PumpStep::kEnd) Answer();
}

PumpStep AgentRun::Pump() {
  if (!shape_.stopDuringSetUp) RegisterStop();
  auto& events = watch_->Watch(std::shared_ptr<runtimes::EventQueue>(handle_, &handle_->Events()));
  while (auto ev = events.Receive()) {
    if (!*ev) continue;
    if (PumpStep step = Dispatch(std::move(*ev)); step != PumpStep::kGoOn) return step;
  }
  return PumpStep::kAnswer;
}

PumpStep AgentRun::Dispatch(runtimes::RunEvent ev) {
  agentproto::Typed* e = ev.get();
  if (auto* token = dynamic_cast<agentproto::RunToken*>(e)) return OnToken(*token);
  if (auto* lifecycle = dynamic_cast<agentproto::RunLifecycle*>(e)) return OnLifecycle(*lifecycle);
  if (dynamic_cast<agentproto::RunReasoning*>(e)) return OnProgress(*e, "run_reasoning");
  if (dynamic_cast<agentproto::ActivitySummary*>(e)) return OnProgress(*e, "activity_summary");
  if (auto* call = dynamic_cast<agentproto::RunToolCall*>(e)) return OnToolCall(*call);
  if (auto* plan = dynamic_cast<agentproto::PlanCreated*>(e)) return PlanCreated(*plan);
  if (auto* err = dynamic_cast<agentproto::RunError*>(e)) return OnRunError(*err);
  if (dynamic_cast<agentproto::RunFinish*>(e)) return OnFinish(std::move(ev));
  return PumpStep::kGoOn;  // nothing a run has a use for
}

// The answer is what the agent said up to its first finish.
PumpStep AgentRun::OnToken(const agentproto::RunToken& token) {
  if (!finished_) reply_.add(token.Delta, token.PartID);
  return PumpStep::kGoOn;
}

PumpStep AgentRun::OnLifecycle(agentproto::RunLifecycle& lifecycle) {
  Stamp(&lifecycle);
  PhaseChanged(lifecycle.Phase);
  Forward(&lifecycle, "run_lifecycle");
  return PumpStep::kGoOn;
}

PumpStep AgentRun::OnProgress(agentproto::Typed& event, const char* what) {
  Forward(Stamp(&event), what);
  return PumpStep::kGoOn;
}

PumpStep AgentRun::OnToolCall(agentproto::RunToolCall& call) {
  Forward(Stamp(&call), "run_tool_call");
  ToolCalled(call);
  return PumpStep::kGoOn;
}

// A run error ends the run at once, failed, without an answer.
PumpStep AgentRun::OnRunError(agentproto::RunError& err) {
  LogRunError(err);
  status_ = kRunFailed;
  Forward(Stamp(&err), "run_error");
  AnswerRunError(err);
  return PumpStep::kEnd;
}

PumpStep AgentRun::OnFinish(runtimes::RunEvent finish) {
  Stamp(finish.get());
  return Finished(std::move(finish));
}

agentproto::Typed* AgentRun::Stamp(agentproto::Typed* event) { return wakeActivityFrame(event, runID_, stampAgentID_); }

// ---------------------------------------------------------------------------
// The end.

void AgentRun::End() {
  if (ended_) return;
  ended_ = true;
  EndTail();
  if (handle_) handle_->Cancel().IgnoreError();  // always succeeds
  if (recorderSet_) d_.Runs().ChatRuns->SetRecorder(runID_, nullptr);
  if (unregisterStop_) unregisterStop_();
  if (watch_) watch_->Close();
  if (cancelRun_) cancelRun_();
  Release();
  // A run that ended must not stay the current invocation that chat tools
  // without a run id fall back to.
  if (contextSet_ && d_.Runs().Invocations) d_.Runs().Invocations->ClearInvocationContextIf(runID_);
  BeforeClose();
  // The run counts as active until its close has gone out: the shut-down
  // waits for the count to reach zero before it drops the connection.
  MarkRunTerminal(d_, closeRunID_, status_, std::move(endRun_));
}

}  // namespace global
