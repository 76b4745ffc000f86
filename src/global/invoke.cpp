#include "global/invoke.h"

#include <atomic>
#include <chrono>

#include "agentproto/global_agent.h"
#include "agentproto/orchestrator.h"
#include "agentproto/run.h"
#include "base/json.h"
#include "chatbridge/run_records.h"
#include "daemon/agent_directory.h"
#include "daemon/channel_directory.h"
#include "daemon/invocation.h"
#include "daemon/run_state.h"
#include "global/run_state_hub.h"
#include "global/serve_supervision.h"
#include "global/agent_run.h"
#include "global/reply.h"
#include "global/run_forward.h"
#include "global/run_close.h"
#include "global/run_errors.h"
#include "global/run_prompt.h"
#include "global/run_watch.h"
#include "global/runtime_choice.h"
#include "global/scaffold.h"
#include "global/woken_run.h"
#include "observability/logger.h"
#include "runtimes/agent_actions.h"
#include "runtimes/chat_prompt.h"
#include "runtimes/edited_files.h"
#include "runtimes/opencode/opencode_sessions.h"
#include "runtimes/registry.h"

namespace global {

using corund::daemon::Daemon;
using corund::daemon::HostConnPtr;

namespace {

std::string threadOf(const agentproto::GlobalAgentInvoke& invoke) {
  return invoke.Context.Thread ? invoke.Context.Thread->ID : std::string();
}

std::string providerKeyEnvForInvoke(Daemon& d, const agentproto::GlobalAgentInvoke& invoke) {
  return !invoke.APIKeyEnv.empty() ? invoke.APIKeyEnv : ProviderKeyEnvName(d, "");
}

// The invoked run: it holds the frame's task for the whole run, writes
// every frame on the connection the invoke came on, shows the typing
// indicator, holds the run's finish until the answer is out and posts a
// fallback text when the agent left nothing in the chat.
class InvokedRun : public AgentRun {
 public:
  InvokedRun(Daemon& d, HostConnPtr conn, const agentproto::GlobalAgentInvoke& frame);

  // The run from the round roster check to the end of its answer; every
  // way out leaves the rest to Close.
  void Run();
  // Ends the run; a panic that unwound the run is logged and fails it.
  void Close(const std::string* panic);

 protected:
  void Prepare() override;
  void RuntimeUnavailable(const base::Error& err) override;
  void SessionResolved(const base::Result<std::string>& session, const std::string& title) override;
  std::string Prompt() override;
  runtimes::RunInput Input(const std::string& prompt) override;
  void StartFailed(const base::Error& err) override;

  void Forward(agentproto::Typed* event, const char* what) override;
  void PhaseChanged(const std::string& phase) override;
  void ToolCalled(const agentproto::RunToolCall& call) override;
  PumpStep PlanCreated(agentproto::PlanCreated& plan) override;
  void LogRunError(const agentproto::RunError& err) override;
  void AnswerRunError(const agentproto::RunError& err) override;
  PumpStep Finished(runtimes::RunEvent finish) override;
  void Answer() override;

  void EndTail() override;
  void Release() override { TypingOff(); }
  void BeforeClose() override;

 private:
  bool OffTheRoster();
  bool RoundPostAllowed();
  bool AnswerWithActions();
  bool AnswerWithText();
  bool Post(const std::string& text, const char* failure);
  void PostFallback();
  void LogReplyParts();
  void LogKeptOut();
  void TypingOff();
  void ForwardHeldFinish();

  const HostConnPtr conn_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::unique_ptr<agentproto::Typed> heldFinish_;
  bool planCreated_ = false;
  bool typingOn_ = false;
  bool finishTail_ = false;
  const std::string* panic_ = nullptr;
};

RunShape invokedShape(const Daemon& d) {
  RunShape shape;
  shape.watch = runWatchOptions(d, /*to_end=*/false);
  shape.stopDuringSetUp = true;
  return shape;
}

// The record is the run's own: an empty runtime becomes the default one in
// it, for every later step.
InvokedRun::InvokedRun(Daemon& d, HostConnPtr conn, const agentproto::GlobalAgentInvoke& frame)
    : AgentRun(d, std::make_shared<agentproto::GlobalAgentInvoke>(frame), frame.RunID, invokedShape(d)),
      conn_(std::move(conn)) {}

void InvokedRun::Run() {
  if (OffTheRoster()) return;
  // Before the default runtime: the cache ignores an empty runtime.
  if (d_.Agents)
    d_.Agents->CacheAgentRuntime(invoke_->GlobalAgentID,
                                 {invoke_->Runtime, invoke_->ModelID, invoke_->ProviderID, invoke_->BaseURL,
                                  invoke_->APIKeyEnv, invoke_->Effort, invoke_->SystemPrompt});
  if (invoke_->Runtime.empty()) invoke_->Runtime = runtimes::kDefaultRuntime;
  if (!SetUp()) return;
  ReadEventsAndAnswer();
}

// An agent the round's roster leaves out does not answer; its run is closed
// "succeeded".
bool InvokedRun::OffTheRoster() {
  auto roster = d_.Runs().RoundRosters.Get(invoke_->RoundID);
  if (!roster || roster->empty() || invoke_->GlobalAgentID.empty() || rosterContains(*roster, invoke_->GlobalAgentID))
    return false;
  d_.Log()->Info("global_agent.invoke skipped: not on the round roster",
                 {{"run_id", runID_}, {"agent", invoke_->GlobalAgentID}, {"round_id", invoke_->RoundID}});
  closeRunID_ = runID_;
  status_ = kRunSucceeded;
  return true;
}

void InvokedRun::Close(const std::string* panic) {
  panic_ = panic;
  End();
}

// ---------------------------------------------------------------------------
// Set-up.

void InvokedRun::Prepare() {
  const agentproto::GlobalAgentInvoke& invoke = *invoke_;
  d_.Log()->Info("global_agent.invoke start", {{"run_id", runID_},
                                               {"slug", invoke.GlobalAgentID},
                                               {"runtime", invoke.Runtime},
                                               {"model", invoke.ModelID}});
  seedProviderAPIKeyEnv(d_, invoke);
  EnsureScaffoldForInvoke(d_, invoke);
  const std::string thread = threadOf(invoke);
  if (d_.Runs().Invocations) {
    d_.Runs().Invocations->SetInvocationContext(invoke.ChannelID, runID_, invoke.GlobalAgentID, invoke.GlobalAgentName);
    d_.Runs().Invocations->SetInvocationThread(runID_, thread);
    contextSet_ = true;
  }
  NotifyTypingIn(d_, invoke.ChannelID, thread, invoke.GlobalAgentID, true);
  typingOn_ = true;
  keyEnv_ = providerKeyEnvForInvoke(d_, invoke);
}

void InvokedRun::RuntimeUnavailable(const base::Error& err) { reportRuntimeUnavailable(d_, conn_, invoke_, err); }

// Without its session the run does not start; it is closed "failed", as a
// failed start is: left open, the host would wait for it for ever.
void InvokedRun::SessionResolved(const base::Result<std::string>& session, const std::string& title) {
  auto log = d_.Log();
  if (!session.ok()) {
    log->Error("opencode session mint failed; aborting dispatch", {{"err", session.error()}});
    closeRunID_ = runID_;
    return;
  }
  log->Info("opencode session minted",
            {{"session_id", *session}, {"agent", invoke_->GlobalAgentID}, {"server", d_.Server}, {"title", title}});
}

std::string InvokedRun::Prompt() {
  const agentproto::GlobalAgentInvoke& invoke = *invoke_;
  std::string prompt = runtimes::BuildMessageContextFor("", invoke.Context);
  if (!invoke.UserContent.empty()) prompt += "\n\n" + invoke.UserContent;
  prompt = peerMessageHeader(invoke.MessageOrigin, invoke.PeerAgentName, invoke.PeerAgentID) + prompt;
  if (invoke.RoundID > 0 && !d_.Runs().WorkerEmitPrompt().empty())
    prompt += "\n\n" + fillRoundID(d_.Runs().WorkerEmitPrompt(), invoke.RoundID);
  return prompt;
}

runtimes::RunInput InvokedRun::Input(const std::string& prompt) {
  return buildInvokeRunInput(d_, *invoke_, prompt, opencodeSession_, tracker_);
}

void InvokedRun::StartFailed(const base::Error& err) {
  d_.Log()->Error("global_agent.invoke runtime.Start failed", {{"err", err}});
}

// ---------------------------------------------------------------------------
// Events.

void InvokedRun::Forward(agentproto::Typed* event, const char* what) {
  if (auto err = forwardActivityFrame(d_, conn_, event))
    d_.Log()->Warn(std::string("global_agent.invoke ") + what + " forward failed", {{"err", err}});
}

void InvokedRun::PhaseChanged(const std::string& phase) { SetSessionPhase(&d_, phase); }

// The mapped actions take no further part: the batch comes from the reply
// text. The mapping is checked for the log only.
void InvokedRun::ToolCalled(const agentproto::RunToolCall& call) {
  auto log = d_.Log();
  base::json::Value args = base::json::Value::object();
  if (!call.Input.empty()) {
    auto parsed = base::json::Parse(call.Input.text);
    if (!parsed.ok() || !parsed->is_object()) {
      log->Error("global_agent.invoke tool-call args decode failed",
                 {{"name", call.Name},
                  {"err", parsed.ok() ? base::Error::New("tool-call arguments are not a JSON object") : parsed.error()}});
    } else {
      args = std::move(*parsed);
    }
  }
  if (auto mapped = runtimes::ActionsFromToolCall(call.Name, args); !mapped.ok())
    log->Error("global_agent.invoke tool-call \xE2\x86\x92 action mapping failed",
               {{"name", call.Name}, {"err", mapped.error()}});
}

// A plan card goes to the host; a plan that cannot be sent fails the run.
PumpStep InvokedRun::PlanCreated(agentproto::PlanCreated& plan) {
  if (plan.ChannelID.empty()) plan.ChannelID = invoke_->ChannelID;
  if (auto err = ForwardPlanCreated(d_, conn_, &plan)) {
    d_.Log()->Error("global_agent.invoke plan_created forward failed", {{"err", err}});
    status_ = kRunFailed;
    return PumpStep::kEnd;
  }
  planCreated_ = true;
  return PumpStep::kGoOn;
}

void InvokedRun::LogRunError(const agentproto::RunError& err) {
  d_.Log()->Error("global_agent.invoke runtime error", {{"message", err.Message}});
}

// The chat is told in plain words, unless the runtime keeps its errors off
// the channel.
void InvokedRun::AnswerRunError(const agentproto::RunError& err) {
  if (err.Message.empty()) return;
  auto log = d_.Log();
  if (!runtimes::TraitsOf(invoke_->Runtime).PostsRunErrors) {
    log->Info("global_agent.invoke run_error kept off the channel", {{"run_id", runID_}, {"runtime", invoke_->Runtime}});
    return;
  }
  if (auto perr = PostOrHoldReply(&d_, invoke_, "[agent error] " + agentErrorText(d_.Label, invoke_.get(), err.Message),
                                  tracker_, -1))
    log->Error("global_agent.invoke error reply post failed", {{"err", perr}});
}

// The first finish ends the reading; it is held until the answer is out.
PumpStep InvokedRun::Finished(runtimes::RunEvent finish) {
  const auto& fin = static_cast<const agentproto::RunFinish&>(*finish);
  if (agentproto::FinishSucceeded(fin)) {
    status_ = kRunSucceeded;
  } else {
    d_.Log()->Warn("global_agent.invoke runtime non-ok finish", {{"status", fin.Status}, {"err", fin.Err}});
    status_ = kRunFailed;
  }
  heldFinish_ = std::move(finish);
  finished_ = true;
  return PumpStep::kAnswer;
}

// ---------------------------------------------------------------------------
// The answer.

void InvokedRun::Answer() {
  if (!finished_ && watch_->Stopped()) {
    status_ = kRunCancelled;
    return;
  }
  if (finished_) finishTail_ = true;
  if (planCreated_ || !RoundPostAllowed()) return;
  const bool answered = runtimes::TraitsOf(invoke_->Runtime).ReplyActions ? AnswerWithActions() : AnswerWithText();
  if (!answered || invoke_->InOrvoLoop) return;
  const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start_;
  d_.Log()->Info("global_agent.invoke done",
                 {{"run_id", runID_}, {"elapsed", elapsed}});
}

bool InvokedRun::RoundPostAllowed() {
  const agentproto::GlobalAgentInvoke& invoke = *invoke_;
  auto addressed = d_.Runs().RoundRosters.Addressed(invoke.RoundID);
  if (roundPostAllowed(invoke.RoundID, addressed, invoke.GlobalAgentID)) return true;
  d_.Log()->Info("global_agent.invoke round post withheld",
                 {{"run_id", runID_},
                  {"agent", invoke.GlobalAgentID},
                  {"round_id", invoke.RoundID},
                  {"addressed", static_cast<int64_t>(addressed ? addressed->size() : 0)}});
  return false;
}

// A reply whose text carries an action batch: the batch is dispatched, the
// text posted unless a chat tool already answered, and the fallback posted
// when there was neither. False when the run ends here.
bool InvokedRun::AnswerWithActions() {
  auto log = d_.Log();
  const std::string reply = reply_.Reply();
  auto actions = runtimes::ParseActions(reply);
  log->Info("global_agent.invoke action batch", {{"run_id", runID_}, {"actions", static_cast<int64_t>(actions.size())}});
  std::vector<runtimes::AgentAction> batch;
  for (auto& a : actions)
    if (a.Type != "reply") batch.push_back(a);
  if (!batch.empty()) {
    runtimes::ActionDispatcher dispatcher;
    dispatcher.HostBaseURL = corund::daemon::HostHTTPBase(d_.Host);
    dispatcher.Bearer = d_.Bearer.Load();
    if (d_.HostSettings) dispatcher.SessionCookie = d_.HostSettings().SessionCookie;
    dispatcher.OriginChannelID = invoke_->ChannelID;
    dispatcher.GlobalAgentID = invoke_->GlobalAgentID;
    dispatcher.AgentRunID = runID_;
    if (auto derr = dispatcher.Dispatch(runCtx_, batch)) {
      log->Error("global_agent.invoke dispatch actions failed", {{"err", derr}});
      status_ = kRunFailed;
      return false;
    }
  }
  LogReplyParts();
  const size_t len = reply_.Len();
  if (len > 0 && !chatSurface_->load()) {
    if (!Post(reply, "global_agent.invoke post reply failed")) return false;
  } else if (len > 0) {
    LogKeptOut();
  }
  if (batch.empty() && len == 0 && !chatTool_->load()) PostFallback();
  return true;
}

// A plain reply: posted unless a chat tool already answered; nothing at all
// gets the fallback (unless a chat tool was used). False when the run ends
// here.
bool InvokedRun::AnswerWithText() {
  if (reply_.Len() == 0) {
    if (!chatTool_->load()) PostFallback();
    return false;
  }
  if (chatSurface_->load()) {
    LogKeptOut();
    return true;
  }
  return Post(reply_.Reply(), "global_agent.invoke post reply failed");
}

// Posts (or holds) text; a failed post fails the run.
bool InvokedRun::Post(const std::string& text, const char* failure) {
  if (auto err = PostOrHoldReply(&d_, invoke_, text, tracker_, -1)) {
    d_.Log()->Error(failure, {{"err", err}});
    status_ = kRunFailed;
    return false;
  }
  return true;
}

void InvokedRun::PostFallback() {
  d_.Log()->Warn("global_agent.invoke: no reply, no chat-surface tool call \xE2\x80\x94 emitting fallback",
                 {{"run_id", runID_}});
  Post(kNoReplyFallback, "global_agent.invoke fallback post reply failed");
}

void InvokedRun::LogReplyParts() {
  auto stats = reply_.Stats();
  if (stats.parts > 0)
    d_.Log()->Info("global_agent.invoke.reply_parts", {{"parts", static_cast<int64_t>(stats.parts)},
                                                       {"total_len", static_cast<int64_t>(stats.totalBytes)},
                                                       {"reply_len", static_cast<int64_t>(stats.replyBytes)}});
}

void InvokedRun::LogKeptOut() {
  d_.Log()->Info("global_agent.invoke closing text kept out of the chat: the run already posted its reply",
                 {{"run_id", runID_}});
}

// ---------------------------------------------------------------------------
// The end.

// After a finish: run.finish only once the answer is out, and the typing
// indicator off before waiting for the agent process.
void InvokedRun::EndTail() {
  if (!finishTail_) return;
  ForwardHeldFinish();
  TypingOff();
  if (auto err = waitForRunExit(*handle_)) {
    status_ = kRunFailed;
    if (!err.Is(base::ErrCanceled())) d_.Log()->Error("global_agent.invoke runtime.Wait failed", {{"err", err}});
  }
}

void InvokedRun::BeforeClose() {
  if (panic_) {
    d_.Log()->Error("handleGlobalAgentInvoke panic recovered", {{"run_id", closeRunID_}, {"recover", *panic_}});
    status_ = kRunFailed;
  }
  ForwardHeldFinish();
}

void InvokedRun::TypingOff() {
  if (!typingOn_) return;
  typingOn_ = false;
  NotifyTypingIn(d_, invoke_->ChannelID, threadOf(*invoke_), invoke_->GlobalAgentID, false);
}

void InvokedRun::ForwardHeldFinish() {
  if (!heldFinish_) return;
  Forward(heldFinish_.get(), "run_finish");
  heldFinish_.reset();
}

}  // namespace

bool CfgSet(Daemon& d) { return !d.Host.empty() && !d.Bearer.Load().empty(); }

runtimes::RunInput buildInvokeRunInput(Daemon& d, const agentproto::GlobalAgentInvoke& invoke,
                                       const std::string& user_message, const std::string& opencode_session,
                                       const std::shared_ptr<runtimes::EditedFilesTracker>& tracker) {
  runtimes::RunInput in;
  in.ChannelID = invoke.ChannelID;
  in.ParentMessageID = invoke.MessageID;
  in.UserMessage = user_message;
  in.InvocationMode = "interactive";
  in.TaskID = invoke.TaskID;
  in.EditedFilesTracker = tracker;
  in.SessionID = opencode_session;
  in.Effort = invoke.Effort;
  in.AgentSlug = d.Agents ? d.Agents->ResolveAgentSlug(invoke.GlobalAgentID) : std::string();
  std::string name = invoke.GlobalAgentName;
  if (name.empty() && d.Agents) name = d.Agents->ResolveAgentName(invoke.GlobalAgentID);
  in.SystemPrompt =
      workerSystemPrompt(runtimes::ComposeSystemPrompt(invoke.GlobalAgentID, in.AgentSlug, name, invoke.SystemPrompt),
                         d.Runs().WorkerEmitPrompt(), invoke.RoundID);
  in.GlobalAgentID = invoke.GlobalAgentID;
  in.RoundID = invoke.RoundID;
  in.Generation = d.Runs().RoundReplies.CurrentGeneration(invoke.RoundID);
  return in;
}

void HandleGlobalAgentInvoke(Daemon& d, const HostConnPtr& conn, const agentproto::GlobalAgentInvoke& frame) {
  if (!CfgSet(d)) {
    d.Log()->Info("cannot handle global_agent.invoke without --host and --bearer");
    return;
  }
  InvokedRun run(d, conn, frame);
  std::string panic;
  bool panicked = false;
  try {
    run.Run();
  } catch (const std::exception& e) {
    panic = e.what();
    panicked = true;
  } catch (...) {
    panic = "unknown exception";
    panicked = true;
  }
  run.Close(panicked ? &panic : nullptr);
}

}  // namespace global
