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
  return !invoke.APIKeyEnv.empty() ? invoke.APIKeyEnv : global::ProviderKeyEnvName(d, "");
}

// One invocation's state, shared by the run and its clean-up. Each clean-up
// step runs only when the point that registered it was reached.
struct Invocation {
  Daemon& d;
  HostConnPtr conn;
  std::shared_ptr<agentproto::GlobalAgentInvoke> invoke;

  std::string status = kRunFailed;
  std::string closeRunID;
  std::unique_ptr<agentproto::Typed> heldFinish;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<std::atomic<bool>> chatTool = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> chatSurface = std::make_shared<std::atomic<bool>>(false);
  bool planCreated = false;
  replyText reply;
  std::shared_ptr<runtimes::EditedFilesTracker> tracker;
  base::Context runCtx;
  std::shared_ptr<runWatch> watch;
  std::shared_ptr<runtimes::Runtime> runtime;
  std::shared_ptr<runtimes::RunHandle> handle;

  // Registered clean-ups.
  bool finishTail = false;
  bool cancelHandle = false;
  bool recorderSet = false;
  std::function<void()> unregisterStop;
  base::CancelFunc cancelRun;
  bool typingOn = false;
  bool contextSet = false;
  std::function<void()> endRun;

  void typingOff() {
    if (!typingOn) return;
    typingOn = false;
    NotifyTypingIn(d, invoke->ChannelID, threadOf(*invoke), invoke->GlobalAgentID, false);
  }

  void forwardHeldFinish() {
    if (!heldFinish) return;
    if (auto err = forwardActivityFrame(d, conn, heldFinish.get()))
      d.Log()->Warn("global_agent.invoke run_finish forward failed", {{"err", err}});
    heldFinish.reset();
  }

};

void stampRunID(agentproto::Typed* e, const std::string& run_id) { wakeActivityFrame(e, run_id, ""); }

void forwardOrWarn(Invocation& inv, agentproto::Typed* e, const char* what) {
  if (auto err = forwardActivityFrame(inv.d, inv.conn, e))
    inv.d.Log()->Warn(std::string("global_agent.invoke ") + what + " forward failed", {{"err", err}});
}

// Posts the fallback when the run left nothing in the chat; false when the
// post failed.
void postFallback(Invocation& inv) {
  auto log = inv.d.Log();
  log->Warn("global_agent.invoke: no reply, no chat-surface tool call \xE2\x80\x94 emitting fallback",
            {{"run_id", inv.invoke->RunID}});
  if (auto err = PostOrHoldReply(&inv.d, inv.invoke, kNoReplyFallback, inv.tracker, -1)) {
    log->Error("global_agent.invoke fallback post reply failed", {{"err", err}});
    inv.status = kRunFailed;
  }
}

// Steps 3 to 25 of the set-up, the event loop and the end of the run. Every
// return leaves the rest to the clean-up.
void runInvocation(Invocation& inv) {
  Daemon& d = inv.d;
  agentproto::GlobalAgentInvoke& invoke = *inv.invoke;
  auto log = d.Log();

  // 3. An agent the round's roster leaves out does not answer.
  if (auto roster = d.RoundRosters.Get(invoke.RoundID);
      roster && !roster->empty() && !invoke.GlobalAgentID.empty() && !rosterContains(*roster, invoke.GlobalAgentID)) {
    log->Info("global_agent.invoke skipped: not on the round roster",
              {{"run_id", invoke.RunID}, {"agent", invoke.GlobalAgentID}, {"round_id", invoke.RoundID}});
    inv.closeRunID = invoke.RunID;
    inv.status = kRunSucceeded;
    return;
  }

  // 4. Before the default of 5: the cache ignores an empty runtime.
  if (d.Agents)
    d.Agents->CacheAgentRuntime(invoke.GlobalAgentID,
                                {invoke.Runtime, invoke.ModelID, invoke.ProviderID, invoke.BaseURL, invoke.APIKeyEnv,
                                 invoke.Effort, invoke.SystemPrompt});
  // 5.
  if (invoke.Runtime.empty()) invoke.Runtime = runtimes::kDefaultRuntime;
  // 6.
  inv.endRun = corund::daemon::BeginRun(d.Runs.get());
  // 7.
  log->Info("global_agent.invoke start", {{"run_id", invoke.RunID},
                                          {"slug", invoke.GlobalAgentID},
                                          {"runtime", invoke.Runtime},
                                          {"model", invoke.ModelID}});
  // 8, 9.
  seedProviderAPIKeyEnv(d, invoke);
  EnsureScaffoldForInvoke(d, invoke);
  // 10.
  const std::string thread = threadOf(invoke);
  if (d.Invocations) {
    d.Invocations->SetInvocationContext(invoke.ChannelID, invoke.RunID, invoke.GlobalAgentID, invoke.GlobalAgentName);
    d.Invocations->SetInvocationThread(invoke.RunID, thread);
    inv.contextSet = true;
  }
  // 11.
  NotifyTypingIn(d, invoke.ChannelID, thread, invoke.GlobalAgentID, true);
  inv.typingOn = true;

  // 12.
  auto runtime = RuntimeFor(d, invoke);
  if (!runtime.ok()) {
    inv.closeRunID = invoke.RunID;
    reportRuntimeUnavailable(d, inv.conn, inv.invoke, runtime.error());
    return;
  }
  inv.runtime = *runtime;

  // 13.
  auto [run_ctx, cancel_run] = base::WithCancel(base::Context());
  inv.runCtx = run_ctx;
  inv.cancelRun = cancel_run;
  // 14.
  inv.watch = newRunWatch(invoke.RunID, cancel_run, runWatchOptions(/*to_end=*/false));
  inv.unregisterStop = global::RegisterRunStop(&d, invoke.RunID, [w = inv.watch] { w->Stop(); });
  // 15.
  inv.tracker = std::make_shared<runtimes::EditedFilesTracker>(d.ProjectRoot);

  const std::string server_name = d.Channels ? d.Channels->ServerName() : std::string();
  const std::string slug = d.Agents ? d.Agents->ResolveAgentSlug(invoke.GlobalAgentID) : std::string();
  const std::string scope = runtimes::SessionScope(invoke.WorkspaceSessionID, invoke.ContextEpoch);
  const std::string key_env = providerKeyEnvForInvoke(d, invoke);

  // 16.
  std::string opencode_session;
  if (runtimes::TraitsOf(invoke.Runtime).UsesOpencodeServe && d.OpencodeSessions) {
    const std::string title = ComposeSessionTitle(d, invoke);
    runtimes::SessionMintContext mint{"", run_ctx, key_env};
    auto session = d.OpencodeSessions->GetOrCreateInWorkspaceSession(mint, slug, server_name, scope, title);
    if (!session.ok()) {
      log->Error("opencode session mint failed; aborting dispatch", {{"err", session.error()}});
      // Left open, the host would wait for this run for ever.
      inv.closeRunID = invoke.RunID;
      return;
    }
    opencode_session = *session;
    log->Info("opencode session minted",
              {{"session_id", opencode_session}, {"agent", invoke.GlobalAgentID}, {"server", d.Server}, {"title", title}});
  }

  // 17.
  std::string session_key, session_title;
  if (keepsOwnSessions(invoke.Runtime)) {
    session_key = runtimes::SessionKeyFor(slug, server_name, scope);
    session_title = ComposeSessionTitle(d, invoke);
  }
  // 18.
  if (d.Channels) d.Channels->RefreshChannelsAsync();
  // 19.
  std::string prompt = runtimes::BuildMessageContextFor("", invoke.Context);
  if (!invoke.UserContent.empty()) prompt += "\n\n" + invoke.UserContent;
  prompt = peerMessageHeader(invoke.MessageOrigin, invoke.PeerAgentName, invoke.PeerAgentID) + prompt;
  // 20.
  inv.closeRunID = invoke.RunID;
  // 21.
  chatbridge::SetChatToolRecorder(invoke.RunID, [tool_flag = inv.chatTool, surface = inv.chatSurface](
                                                    const std::string& tool) {
    tool_flag->store(true);
    if (chatToolPostsMessage(tool)) surface->store(true);
  });
  inv.recorderSet = true;
  // 22.
  if (invoke.RoundID > 0 && !d.WorkerEmitPrompt.empty())
    prompt += "\n\n" + fillRoundID(d.WorkerEmitPrompt, invoke.RoundID);
  // 23.
  runtimes::RunInput in = buildInvokeRunInput(d, invoke, prompt, opencode_session, inv.tracker);
  in.SessionKey = session_key;
  if (!session_title.empty()) in.SessionTitle = session_title;
  // 24.
  auto err = startRunGated(d, invoke.Runtime, slug, invoke.ProviderID, key_env, [&]() -> base::Error {
    auto started = inv.runtime->Start(run_ctx, invoke.RunID, in);
    if (!started.ok()) return started.error();
    inv.handle = *started;
    return {};
  });
  if (err) {
    log->Error("global_agent.invoke runtime.Start failed", {{"err", err}});
    return;
  }
  // 25.
  inv.cancelHandle = true;

  // The event loop.
  auto& events = inv.watch->Watch(std::shared_ptr<runtimes::EventQueue>(inv.handle, &inv.handle->Events()));
  bool finished = false;
  while (auto ev = events.Receive()) {
    agentproto::Typed* e = ev->get();
    if (!e) continue;
    if (auto* tok = dynamic_cast<agentproto::RunToken*>(e)) {
      inv.reply.add(tok->Delta, tok->PartID);
    } else if (auto* lc = dynamic_cast<agentproto::RunLifecycle*>(e)) {
      stampRunID(e, invoke.RunID);
      global::SetSessionPhase(&d, lc->Phase);
      forwardOrWarn(inv, e, "run_lifecycle");
    } else if (dynamic_cast<agentproto::RunReasoning*>(e)) {
      stampRunID(e, invoke.RunID);
      forwardOrWarn(inv, e, "run_reasoning");
    } else if (dynamic_cast<agentproto::ActivitySummary*>(e)) {
      stampRunID(e, invoke.RunID);
      forwardOrWarn(inv, e, "activity_summary");
    } else if (auto* tc = dynamic_cast<agentproto::RunToolCall*>(e)) {
      stampRunID(e, invoke.RunID);
      forwardOrWarn(inv, e, "run_tool_call");
      base::json::Value args = base::json::Value::object();
      if (!tc->Input.empty()) {
        auto parsed = base::json::Parse(tc->Input.text);
        if (!parsed.ok() || !parsed->is_object()) {
          log->Error("global_agent.invoke tool-call args decode failed",
                     {{"name", tc->Name},
                      {"err", parsed.ok() ? base::Error::New("tool-call arguments are not a JSON object")
                                          : parsed.error()}});
        } else {
          args = std::move(*parsed);
        }
      }
      // The mapped actions take no further part: the batch comes from the
      // reply text. The mapping is checked for the log only.
      if (auto mapped = runtimes::ActionsFromToolCall(tc->Name, args); !mapped.ok())
        log->Error("global_agent.invoke tool-call \xE2\x86\x92 action mapping failed",
                   {{"name", tc->Name}, {"err", mapped.error()}});
    } else if (auto* plan = dynamic_cast<agentproto::PlanCreated*>(e)) {
      if (plan->ChannelID.empty()) plan->ChannelID = invoke.ChannelID;
      if (auto ferr = ForwardPlanCreated(d, inv.conn, plan)) {
        log->Error("global_agent.invoke plan_created forward failed", {{"err", ferr}});
        inv.status = kRunFailed;
        return;
      }
      inv.planCreated = true;
    } else if (auto* rerr = dynamic_cast<agentproto::RunError*>(e)) {
      stampRunID(e, invoke.RunID);
      log->Error("global_agent.invoke runtime error", {{"message", rerr->Message}});
      inv.status = kRunFailed;
      forwardOrWarn(inv, e, "run_error");
      if (!rerr->Message.empty()) {
        if (runtimes::TraitsOf(invoke.Runtime).PostsRunErrors) {
          if (auto perr = PostOrHoldReply(&d, inv.invoke,
                                          "[agent error] " + agentErrorText(d.Label, &invoke, rerr->Message),
                                          inv.tracker, -1))
            log->Error("global_agent.invoke error reply post failed", {{"err", perr}});
        } else {
          log->Info("global_agent.invoke run_error kept off the channel",
                    {{"run_id", invoke.RunID}, {"runtime", invoke.Runtime}});
        }
      }
      return;
    } else if (auto* fin = dynamic_cast<agentproto::RunFinish*>(e)) {
      stampRunID(e, invoke.RunID);
      if (agentproto::FinishSucceeded(*fin)) {
        inv.status = kRunSucceeded;
      } else {
        log->Warn("global_agent.invoke runtime non-ok finish", {{"status", fin->Status}, {"err", fin->Err}});
        inv.status = kRunFailed;
      }
      inv.heldFinish = std::move(*ev);
      finished = true;
      break;
    }
  }
  if (!finished && inv.watch->Stopped()) {
    inv.status = kRunCancelled;
    return;
  }

  // The end of the run.
  if (finished) inv.finishTail = true;
  if (inv.planCreated) return;
  if (!roundPostAllowed(invoke.RoundID, d.RoundRosters.Addressed(invoke.RoundID), invoke.GlobalAgentID)) {
    auto addressed = d.RoundRosters.Addressed(invoke.RoundID);
    log->Info("global_agent.invoke round post withheld",
              {{"run_id", invoke.RunID},
               {"agent", invoke.GlobalAgentID},
               {"round_id", invoke.RoundID},
               {"addressed", static_cast<int64_t>(addressed ? addressed->size() : 0)}});
    return;
  }

  const std::string reply = inv.reply.Reply();
  const size_t len = inv.reply.Len();
  auto log_parts = [&] {
    auto stats = inv.reply.Stats();
    if (stats.parts > 0)
      log->Info("global_agent.invoke.reply_parts", {{"parts", static_cast<int64_t>(stats.parts)},
                                                    {"total_len", static_cast<int64_t>(stats.totalBytes)},
                                                    {"reply_len", static_cast<int64_t>(stats.replyBytes)}});
  };
  auto kept_out = [&] {
    log->Info("global_agent.invoke closing text kept out of the chat: the run already posted its reply",
              {{"run_id", invoke.RunID}});
  };

  if (runtimes::TraitsOf(invoke.Runtime).ReplyActions) {
    auto actions = runtimes::ParseActions(reply);
    log->Info("global_agent.invoke action batch",
              {{"run_id", invoke.RunID}, {"actions", static_cast<int64_t>(actions.size())}});
    std::vector<runtimes::AgentAction> batch;
    for (auto& a : actions)
      if (a.Type != "reply") batch.push_back(a);
    if (!batch.empty()) {
      runtimes::ActionDispatcher dispatcher;
      dispatcher.HostBaseURL = corund::daemon::HostHTTPBase(d.Host);
      dispatcher.Bearer = d.Bearer.Load();
      if (d.HostSettings) dispatcher.SessionCookie = d.HostSettings().SessionCookie;
      dispatcher.OriginChannelID = invoke.ChannelID;
      dispatcher.GlobalAgentID = invoke.GlobalAgentID;
      dispatcher.AgentRunID = invoke.RunID;
      if (auto derr = dispatcher.Dispatch(inv.runCtx, batch)) {
        log->Error("global_agent.invoke dispatch actions failed", {{"err", derr}});
        inv.status = kRunFailed;
        return;
      }
    }
    log_parts();
    if (len > 0 && !inv.chatSurface->load()) {
      if (auto perr = PostOrHoldReply(&d, inv.invoke, reply, inv.tracker, -1)) {
        log->Error("global_agent.invoke post reply failed", {{"err", perr}});
        inv.status = kRunFailed;
        return;
      }
    } else if (len > 0) {
      kept_out();
    }
    if (batch.empty() && len == 0 && !inv.chatTool->load()) postFallback(inv);
  } else {
    if (len == 0) {
      if (!inv.chatTool->load()) postFallback(inv);
      return;
    }
    if (inv.chatSurface->load()) {
      kept_out();
    } else if (auto perr = PostOrHoldReply(&d, inv.invoke, reply, inv.tracker, -1)) {
      log->Error("global_agent.invoke post reply failed", {{"err", perr}});
      inv.status = kRunFailed;
      return;
    }
  }
  if (!invoke.InOrvoLoop) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inv.start);
    log->Info("global_agent.invoke done", {{"run_id", invoke.RunID}, {"elapsed", std::to_string(elapsed.count()) + "ms"}});
  }
}

// The clean-up every exit passes through, in its order.
void cleanUp(Invocation& inv, const std::string* panic) {
  Daemon& d = inv.d;
  auto log = d.Log();
  // 1. The finish tail: run.finish only after the reply is out, and the
  // typing indicator off before waiting for the agent process.
  if (inv.finishTail) {
    inv.forwardHeldFinish();
    inv.typingOff();
    if (auto err = waitForRunExit(*inv.handle)) {
      inv.status = kRunFailed;
      if (!err.Is(base::ErrCanceled())) log->Error("global_agent.invoke runtime.Wait failed", {{"err", err}});
    }
  }
  if (inv.cancelHandle && inv.handle) inv.handle->Cancel().IgnoreError();  // always succeeds  // 2.
  if (inv.recorderSet) chatbridge::SetChatToolRecorder(inv.invoke->RunID, nullptr);  // 3.
  if (inv.unregisterStop) inv.unregisterStop();                                          // 4.
  if (inv.watch) inv.watch->Close();                                                     // 5.
  if (inv.cancelRun) inv.cancelRun();                                                    // 6.
  inv.typingOff();                                                                       // 7.
  if (inv.contextSet) d.Invocations->ClearInvocationContextIf(inv.invoke->RunID);         // 8.
  if (inv.endRun) inv.endRun();                                                          // 9.
  // 10.
  if (panic) {
    log->Error("handleGlobalAgentInvoke panic recovered", {{"run_id", inv.closeRunID}, {"recover", *panic}});
    inv.status = kRunFailed;
  }
  inv.forwardHeldFinish();
  MarkRunTerminal(d, inv.closeRunID, inv.status);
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
                         d.WorkerEmitPrompt, invoke.RoundID);
  in.GlobalAgentID = invoke.GlobalAgentID;
  in.RoundID = invoke.RoundID;
  in.Generation = d.RoundReplies.CurrentGeneration(invoke.RoundID);
  return in;
}

void HandleGlobalAgentInvoke(Daemon& d, const HostConnPtr& conn, const agentproto::GlobalAgentInvoke& frame) {
  // 1.
  if (!CfgSet(d)) {
    d.Log()->Info("cannot handle global_agent.invoke without --host and --bearer");
    return;
  }
  // 2. The record is the handler's own: an empty runtime becomes "opencode"
  // in it, for every later step.
  Invocation inv{d, conn, std::make_shared<agentproto::GlobalAgentInvoke>(frame)};
  inv.start = std::chrono::steady_clock::now();
  std::string panic;
  bool panicked = false;
  try {
    runInvocation(inv);
  } catch (const std::exception& e) {
    panic = e.what();
    panicked = true;
  } catch (...) {
    panic = "unknown exception";
    panicked = true;
  }
  cleanUp(inv, panicked ? &panic : nullptr);
}

}  // namespace global
