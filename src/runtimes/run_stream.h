// The run-handle machinery every runtime shares: the event queue with at
// most one terminal event, cancel-once, and Wait. A runtime's Start makes a
// RunStream, starts its run task with it and returns it as the handle; the
// run task is the queue's only writer and calls End exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "runtimes/runtime.h"

namespace runtimes {

class RunStream : public RunHandle {
 public:
  // The run's context ends on Cancel or when parent ends.
  RunStream(const base::Context& parent, size_t capacity);
  ~RunStream() override;

  // The run task's context.
  const base::Context& context() const { return ctx_; }

  // Puts ev on the queue, waiting for room or for the run's context to end.
  // Every event after the first terminal one is dropped. False when the
  // event was not queued.
  bool Emit(RunEvent ev);
  // True once a RunFinish or RunError has been emitted.
  bool TerminalSent() const { return terminal_sent_.load(); }
  // Closes the queue and ends the run with err (empty for a clean end).
  // Later calls do nothing.
  void End(base::Error err);

  // RunHandle
  base::Error Cancel() override;
  EventQueue& Events() override { return events_; }
  base::Error Wait() override;

  bool Cancelled() const { return cancelled_.load(); }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  EventQueue events_;
  std::atomic<bool> terminal_sent_{false};
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  bool ended_ = false;
  base::Error err_;
  base::Signal done_;
};

// True for the events that end a run (RunFinish, RunError).
bool IsTerminal(const agentproto::Typed& ev);

// Starts a run's task on a thread of its own and returns the handle the
// runtime's caller holds. The thread belongs to that handle: when the last
// reference to it goes, the run is cancelled and its thread joined, so no
// run task outlives the code that started it. The task may hold the stream,
// never the returned handle (it would join itself).
//
// The task's boundary: whatever escapes `task` ends the run failed, with a
// RunError reading "<failure_prefix>: run failed: <what>" (unless a terminal
// event went out already) and End with the same text; the daemon goes on.
// An error when no thread can be started: then nothing runs.
base::Result<std::shared_ptr<RunHandle>> StartRunTask(std::shared_ptr<RunStream> stream, std::string run_id,
                                                      std::string failure_prefix, std::function<void()> task);

}  // namespace runtimes
