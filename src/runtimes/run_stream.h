// The run-handle machinery every runtime shares: the event queue with at
// most one terminal event, cancel-once, and Wait. A runtime's Start makes a
// RunStream, starts its run task with it and returns it as the handle; the
// run task is the queue's only writer and calls End exactly once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/context.h"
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

}  // namespace runtimes
