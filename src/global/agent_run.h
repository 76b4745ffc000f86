// One agent run, woken or invoked: its set-up, the pump that reads its
// events, and the end that closes it on the host. The set-up and the pump
// are written once here, as named steps and one handler per event kind;
// what a kind of run does differently is a hook that its class writes
// (WokenRun in woken_run.h, the invoked run in invoke.cpp).
//
//   set-up:  count the run, the kind's preparation, the runtime, context and
//            watchdog, edited files, channel refresh, OpenCode session,
//            own-session key and title, chat-tool recorder, prompt, gated
//            start
//   pump:    tokens gathered, progress stamped and forwarded, plan cards,
//            run errors and finishes as the kind says
//   answer:  the kind's answer once the stream has ended
//   end:     every step that was set up is undone, latest first, and the
//            run is closed with one status
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "daemon/daemon.h"
#include "global/reply.h"
#include "global/run_watch.h"
#include "runtimes/runtime.h"

namespace agentproto {
struct GlobalAgentInvoke;
struct PlanCreated;
struct RunError;
struct RunLifecycle;
struct RunToken;
struct RunToolCall;
class Typed;
}  // namespace agentproto
namespace runtimes {
class EditedFilesTracker;
}

namespace global {

// What the pump does after an event.
enum class PumpStep {
  kGoOn,    // read the next event
  kAnswer,  // stop reading; the run goes on to its answer
  kEnd,     // stop reading; the run ends without an answer
};

// What sets two kinds of run apart before their hooks do.
struct RunShape {
  RunWatchOptions watch;  // the watchdog's limits and whether it passes events after a finish
  // The host's cancel reaches the run from the watchdog's making on, during
  // the set-up; otherwise only once the pump starts.
  bool stopDuringSetUp = false;
};

class AgentRun {
 public:
  virtual ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // The run's steps from the set-up to the end of its answer. False when a
  // set-up step ended the run (it has logged why; SetUpError holds it).
  bool SetUp();
  // Reads the events, then answers unless a handler ended the run.
  void ReadEventsAndAnswer();
  // Undoes every step that was set up, latest first, and closes the run
  // with its status when it has a close id. Runs once, on every way out.
  void End();

  const base::Error& SetUpError() const { return setUpError_; }
  runWatch* Watch() const { return watch_.get(); }

 protected:
  // The run id is the id of every frame of the run and of its close.
  AgentRun(corund::daemon::Daemon& d, std::shared_ptr<agentproto::GlobalAgentInvoke> invoke, std::string run_id,
           RunShape shape);

  // Set-up hooks, in the order the set-up calls them.
  // Before the runtime is chosen; may set sessionSlug_ and keyEnv_.
  virtual void Prepare() = 0;
  virtual void RuntimeUnavailable(const base::Error& err) = 0;
  // The OpenCode session of the run, or why there is none.
  virtual void SessionResolved(const base::Result<std::string>& session, const std::string& title) = 0;
  virtual std::string Prompt() = 0;
  virtual void BeforeStart() {}
  // The run input; the set-up adds the tracker and the session fields.
  virtual runtimes::RunInput Input(const std::string& prompt) = 0;
  virtual void StartFailed(const base::Error& err) = 0;

  // Event hooks. Forward writes an event already stamped with the run id;
  // `what` names it in a failure log.
  virtual void Forward(agentproto::Typed* event, const char* what) = 0;
  virtual void PhaseChanged(const std::string&) {}
  virtual void ToolCalled(const agentproto::RunToolCall&) {}
  virtual PumpStep PlanCreated(agentproto::PlanCreated&) { return PumpStep::kGoOn; }
  virtual void LogRunError(const agentproto::RunError& err) = 0;
  virtual void AnswerRunError(const agentproto::RunError&) {}
  virtual PumpStep Finished(runtimes::RunEvent finish) = 0;

  // After the stream ended (or a handler chose kAnswer).
  virtual void Answer() = 0;
  // End hooks: first of all, after the run's context is cancelled, and
  // right before the close.
  virtual void EndTail() {}
  virtual void Release() {}
  virtual void BeforeClose() {}

  corund::daemon::Daemon& d_;
  const std::shared_ptr<agentproto::GlobalAgentInvoke> invoke_;
  const std::string runID_;

  // Filled by the set-up.
  std::string sessionSlug_;    // the session's slug; the resolved slug when empty
  std::string keyEnv_;         // the key variable of the session and the gated start
  std::string stampAgentID_;   // written into lifecycle and summary events when not empty
  std::string slug_;           // the agent's resolved slug
  std::shared_ptr<runtimes::Runtime> runtime_;
  base::Context runCtx_;
  std::shared_ptr<runWatch> watch_;
  std::shared_ptr<runtimes::EditedFilesTracker> tracker_;
  std::shared_ptr<runtimes::RunHandle> handle_;
  std::string opencodeSession_;  // the OpenCode session the run continues, if any
  // Set by the chat-tool recorder: any chat tool call, and a call that
  // posted into the chat (a reaction does not).
  const std::shared_ptr<std::atomic<bool>> chatTool_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> chatSurface_ = std::make_shared<std::atomic<bool>>(false);

  // The run's outcome.
  std::string status_;
  std::string closeRunID_;  // the run is closed only with a close id
  bool finished_ = false;   // the first finish was read
  replyText reply_;
  base::Error setUpError_;

  // Set-up steps that the end undoes.
  bool contextSet_ = false;  // the invocation context (the kind sets it)

 private:
  // Set-up steps.
  void CountRun();
  bool ChooseRuntime();
  void OpenWatch();
  void RegisterStop();
  void TrackEditedFiles();
  void RefreshChannels();
  bool OpenOpencodeSession();
  void OwnSessionKey();
  void RecordChatTools();
  bool StartGated(const std::string& prompt);

  // The pump and its handlers, one per event kind.
  PumpStep Pump();
  PumpStep Dispatch(runtimes::RunEvent ev);
  PumpStep OnToken(const agentproto::RunToken& token);
  PumpStep OnLifecycle(agentproto::RunLifecycle& lifecycle);
  PumpStep OnProgress(agentproto::Typed& event, const char* what);
  PumpStep OnToolCall(agentproto::RunToolCall& call);
  PumpStep OnRunError(agentproto::RunError& err);
  PumpStep OnFinish(runtimes::RunEvent finish);
  agentproto::Typed* Stamp(agentproto::Typed* event);

  const RunShape shape_;
  std::string sessionKey_, sessionTitle_;
  std::function<void()> endRun_;
  base::CancelFunc cancelRun_;
  std::function<void()> unregisterStop_;
  bool recorderSet_ = false;
  bool ended_ = false;
};

}  // namespace global
