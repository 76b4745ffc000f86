// The task of one woken run: it reads the run's events through the
// watchdog, forwards its progress to the host stamped with the run id and
// the agent id, gathers the answer, posts (or holds, or withholds) it at the
// first finish, and closes the run with exactly one status.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "daemon/daemon.h"
#include "global/run_watch.h"
#include "runtimes/runtime.h"

namespace agentproto {
struct AgentWake;
struct GlobalAgentInvoke;
}  // namespace agentproto
namespace runtimes {
class EditedFilesTracker;
}

namespace global {

class replyText;

// What the wake function hands to the run task once the run has started;
// the task owns all of it from then on.
struct WokenRun {
  corund::daemon::Daemon* daemon = nullptr;
  std::function<void()> endRun;  // the run counter's end function
  base::CancelFunc cancel;       // the run context's cancel
  std::shared_ptr<runtimes::RunHandle> handle;
  std::shared_ptr<const agentproto::AgentWake> wake;
  std::shared_ptr<runtimes::EditedFilesTracker> tracker;
  int generation = 0;
  std::shared_ptr<const agentproto::GlobalAgentInvoke> invoke;
  std::shared_ptr<std::atomic<bool>> posted;  // set by the chat-tool recorder
  std::string agentID;
  std::shared_ptr<runWatch> watch;
};

// Runs the woken run to its end (in the caller's task).
void RunWokenTask(WokenRun run);

// The reply step of a woken run: the status to close the run with. The
// given status comes back when nothing was posted or the post failed.
std::string postWakeReply(corund::daemon::Daemon& d, const WokenRun& run, const replyText& reply,
                          const std::string& status);

// The watchdog settings of every run (woken and invoked): 15 minutes idle,
// one hour at most, checked every 10 s. A test build of the program
// shortens them through the hook below.
RunWatchOptions runWatchOptions(bool to_end);
using RunWatchOptionsHook = std::function<void(RunWatchOptions&)>;
void SetRunWatchOptionsHook(RunWatchOptionsHook hook);

}  // namespace global
