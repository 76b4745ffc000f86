#include "global/woken_run.h"

#include <mutex>

#include "agentproto/global_agent.h"
#include "agentproto/run.h"
#include "chatbridge/run_records.h"
#include "daemon/invocation.h"
#include "global/run_state_hub.h"
#include "daemon/write_path.h"
#include "global/reply.h"
#include "global/run_forward.h"
#include "global/run_close.h"
#include "global/run_prompt.h"
#include "global/runtime_choice.h"
#include "observability/logger.h"

namespace global {

using corund::daemon::Daemon;

namespace {

struct WatchHookSlot {
  std::mutex mu;
  RunWatchOptionsHook fn;
};
WatchHookSlot& watchHookSlot() {
  static WatchHookSlot s;
  return s;
}

}  // namespace

void SetRunWatchOptionsHook(RunWatchOptionsHook hook) {
  auto& s = watchHookSlot();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fn = std::move(hook);
}

RunWatchOptions runWatchOptions(bool to_end) {
  RunWatchOptions o;  // the defaults are the run limits
  o.toEnd = to_end;
  auto& s = watchHookSlot();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.fn) s.fn(o);
  return o;
}

std::string postWakeReply(Daemon& d, const WokenRun& run, const replyText& reply, const std::string& status) {
  const std::string& run_id = run.wake->TraceID;
  auto log = d.Log();
  auto stats = reply.Stats();
  if (stats.parts > 0)
    log->Info("classifier.wake.reply_parts", {{"parts", static_cast<int64_t>(stats.parts)},
                                              {"total_len", static_cast<int64_t>(stats.totalBytes)},
                                              {"reply_len", static_cast<int64_t>(stats.replyBytes)}});
  const size_t len = reply.Len();
  // An agent that answered through a chat tool has answered, with or
  // without closing text: the flag is read before the text is looked at.
  if (run.posted && run.posted->load()) {
    if (len > 0)
      log->Info("classifier.wake.closing_text_withheld",
                {{"trace_id", run_id}, {"agent", run.agentID}, {"reply_len", static_cast<int64_t>(len)}});
    return kRunSucceeded;
  }
  if (len == 0) return status;

  const agentproto::AgentWake& wake = *run.wake;
  auto addressed = d.RoundRosters.Addressed(wake.RoundID);
  const bool narrow = !wake.RoutingPolicy || wake.RoutingPolicy->NarrowAnswers;
  if (narrow && !roundPostAllowed(wake.RoundID, addressed, run.agentID)) {
    log->Info("classifier.wake.round_post_withheld",
              {{"trace_id", run_id},
               {"agent", run.agentID},
               {"round_id", wake.RoundID},
               {"addressed", static_cast<int64_t>(addressed ? addressed->size() : 0)},
               {"decided", addressed.has_value()}});
    return kRunSucceeded;
  }
  if (auto err = PostOrHoldReply(&d, run.invoke, reply.Reply(), run.tracker, run.generation)) {
    log->Error("classifier.wake.post_reply_failed", {{"trace_id", run_id}, {"err", err}});
    return status;
  }
  return kRunSucceeded;
}

void RunWokenTask(WokenRun run) {
  Daemon& d = *run.daemon;
  const std::string run_id = run.wake->TraceID;
  std::string status = kRunFailed;
  std::function<void()> unregister_stop;

  struct EndSteps {
    WokenRun& run;
    Daemon& d;
    const std::string& run_id;
    std::string& status;
    std::function<void()>& unregister_stop;
    ~EndSteps() {
      if (unregister_stop) unregister_stop();
      if (run.watch) run.watch->Close();
      MarkRunTerminal(d, run_id, status);
      chatbridge::SetChatToolRecorder(run_id, nullptr);
      if (d.Invocations && !run_id.empty()) d.Invocations->ClearInvocationContextIf(run_id);
      if (run.handle) run.handle->Cancel().IgnoreError();  // always succeeds
      if (run.cancel) run.cancel();
      if (run.endRun) run.endRun();
    }
  } end{run, d, run_id, status, unregister_stop};

  replyText reply;
  if (!run_id.empty())
    unregister_stop = global::RegisterRunStop(&d, run_id, [w = run.watch] { w->Stop(); });

  auto& events = run.watch->Watch(std::shared_ptr<runtimes::EventQueue>(run.handle, &run.handle->Events()));
  bool finished = false;
  while (auto ev = events.Receive()) {
    agentproto::Typed* e = ev->get();
    if (!e) continue;
    if (auto* tok = dynamic_cast<agentproto::RunToken*>(e)) {
      if (!finished) reply.add(tok->Delta, tok->PartID);
      continue;
    }
    if (dynamic_cast<agentproto::RunLifecycle*>(e) || dynamic_cast<agentproto::RunReasoning*>(e) ||
        dynamic_cast<agentproto::RunToolCall*>(e) || dynamic_cast<agentproto::ActivitySummary*>(e)) {
      forwardWakeActivity(&d, wakeActivityFrame(e, run_id, run.agentID));
      continue;
    }
    if (dynamic_cast<agentproto::RunFinish*>(e)) {
      forwardWakeActivity(&d, wakeActivityFrame(e, run_id, run.agentID));
      if (!finished) {
        status = postWakeReply(d, run, reply, status);
        finished = true;
      }
      continue;
    }
    if (auto* err = dynamic_cast<agentproto::RunError*>(e)) {
      d.Log()->Error("classifier.wake.runtime_error",
                     {{"trace_id", run_id}, {"agent", run.agentID}, {"message", err->Message}});
      forwardWakeActivity(&d, wakeActivityFrame(e, run_id, run.agentID));
      status = kRunFailed;
      return;
    }
    // Plan cards and anything else a woken run has no use for.
  }
  if (run.watch->Stopped()) {
    status = kRunCancelled;
  } else if (!finished) {
    status = postWakeReply(d, run, reply, status);
  }
}

}  // namespace global
