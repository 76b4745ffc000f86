// The woken run: one run of an agent that wake routing woke. Its set-up
// runs in the wake function; its events are read by a run task of its own,
// which forwards the run's progress on the daemon's live connection
// stamped with the run id and the agent id, posts (or holds, or withholds)
// the answer at the first finish, and closes the run with exactly one
// status. The shared steps are AgentRun's; what is the woken run's own is
// written here.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "daemon/agent_directory.h"
#include "daemon/daemon.h"
#include "global/agent_run.h"
#include "global/run_watch.h"

namespace agentproto {
struct AgentWake;
struct GlobalAgentInvoke;
}  // namespace agentproto
namespace runtimes {
class EditedFilesTracker;
}

namespace global {

class replyText;

// What the woken run's answer needs: where it goes and whether the agent
// already answered through a chat tool.
struct WokenAnswer {
  std::shared_ptr<const agentproto::AgentWake> wake;
  std::shared_ptr<const agentproto::GlobalAgentInvoke> invoke;
  std::shared_ptr<runtimes::EditedFilesTracker> tracker;
  int generation = 0;
  std::shared_ptr<std::atomic<bool>> posted;  // set by the chat-tool recorder
  std::string agentID;
};

// The reply step of a woken run: the status to close the run with. The
// given status comes back when nothing was posted or the post failed.
std::string postWakeReply(corund::daemon::Daemon& d, const WokenAnswer& answer, const replyText& reply,
                          const std::string& status);

class WokenRun : public AgentRun {
 public:
  // The run of agent_id (its slug as routing knows it, possibly empty) for
  // the decision's frame; the frame's trace id is the run id.
  WokenRun(corund::daemon::Daemon& d, const corund::daemon::WakeDecision& decision, std::string agent_id,
           std::string agent_slug);

  // The run task: reads the events, answers, ends the run.
  void RunTask();

 protected:
  void Prepare() override;
  void RuntimeUnavailable(const base::Error& err) override;
  void SessionResolved(const base::Result<std::string>& session, const std::string& title) override;
  std::string Prompt() override;
  void BeforeStart() override;
  runtimes::RunInput Input(const std::string& prompt) override;
  void StartFailed(const base::Error& err) override;

  void Forward(agentproto::Typed* event, const char* what) override;
  void LogRunError(const agentproto::RunError& err) override;
  PumpStep Finished(runtimes::RunEvent finish) override;
  void Answer() override;

 private:
  std::string RoundBlocks(std::string prompt);
  WokenAnswer AnswerTo() const;

  const std::shared_ptr<const agentproto::AgentWake> wake_;
  const std::string reason_;
  const std::string agentID_;
  corund::daemon::AgentRuntimeInfo info_;
  std::vector<std::string> outNeighbors_;
  int generation_ = 0;
};

// Sets a woken run up and hands it to a run task of its own; never waits
// for the run. The set-up's error, after the run has been ended.
base::Error StartWokenRun(corund::daemon::Daemon& d, const corund::daemon::WakeDecision& decision,
                          const std::string& agent_id, const std::string& agent_slug);

// The watchdog settings of every run (woken and invoked): the run
// registry's limits (15 minutes idle, one hour at most, checked every 10 s,
// unless a test shortened them).
RunWatchOptions runWatchOptions(const corund::daemon::Daemon& d, bool to_end);

}  // namespace global
