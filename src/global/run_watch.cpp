/*
 * The run watchdog. A watch task reads the run's event queue and hands each event to one reader
 * through a one-slot rendezvous. A ticker thread's ticks make the task check the idle and
 * total-time limits. All shared state sits under mu_ with a single condition variable, cv_. The
 * task waits on the queue with a cancellable context whose cancel is stored in interrupt_, so
 * OnTick, Stop and Close wake it through InterruptLocked. OnTick blocks the ticker until the task
 * has counted the tick. The task sets taskEnded_ before stopping the ticker, so that joining the
 * ticker cannot hang. Watch must run before Receive is called.
 */
#include "global/run_watch.h"

#include <thread>

#include "agentproto/run.h"
#include "base/sync.h"
#include "runtimes/run_stream.h"

namespace global {
namespace {

// A ticker task that belongs to the watch task: the stop function ends it
// and joins it.
std::function<void()> RealTicker(std::chrono::nanoseconds period, std::function<void()> on_tick) {
  // The signal is shared by the thread and the stop function. WaitFor returns true once it is
  // raised, which ends the loop without waiting out the period.
  auto stop = std::make_shared<base::Signal>();
  auto ticker = std::make_shared<std::thread>([stop, period, on_tick = std::move(on_tick)] {
    while (!stop->WaitFor(period)) on_tick();
  });
  return [stop, ticker] {
    stop->Raise();
    // The watch task calls this only after taskEnded_ has released any OnTick still blocked, so
    // the join can finish.
    if (ticker->joinable()) ticker->join();
  };
}

}  // namespace

std::shared_ptr<runWatch> newRunWatch(std::string run_id, base::CancelFunc cancel, RunWatchOptions opts) {
  return std::make_shared<runWatch>(std::move(run_id), std::move(cancel), std::move(opts));
}

runWatch::runWatch(std::string run_id, base::CancelFunc cancel, RunWatchOptions opts)
    : runID_(std::move(run_id)), cancel_(std::move(cancel)), opts_(std::move(opts)) {}

base::Clock::time_point runWatch::Now() const { return opts_.now ? opts_.now() : base::Clock::now(); }

runWatch::~runWatch() { Close(); }

runWatch::Stream& runWatch::Watch(std::shared_ptr<runtimes::EventQueue> events) {
  // The thread captures this, so it must be joined before the watchdog is destroyed; the
  // destructor's Close does that.
  task_ = std::thread([this, events = std::move(events)]() mutable { Loop(std::move(events)); });
  return stream_;
}

void runWatch::Stop() {
  std::call_once(stopOnce_, [&] {
    // Stopped() turns true before the task is woken.
    stopped_.store(true);
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopRaised_ = true;
      // The loop reads stopRaised_ under mu_ before it installs a new interrupt. So the task
      // either sees the flag or has its current wait cancelled.
      InterruptLocked();
    }
    cv_.notify_all();
    // The run's cancel is called after the lock is released.
    if (cancel_) cancel_();
  });
}

void runWatch::Close() {
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      InterruptLocked();
    }
    cv_.notify_all();
    // The watch task ends at once now; nothing of it outlives the close.
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  });
}

void runWatch::InterruptLocked() {
  if (interrupt_) interrupt_();
}

void runWatch::OnTick() {
  std::unique_lock<std::mutex> lock(mu_);
  if (taskEnded_) return;
  // Ticks are numbered, and the task sets ticksSeen_ to the latest number asked. One pass
  // therefore answers every waiting tick, and this call waits only until its own number is seen or
  // the task has ended.
  uint64_t mine = ++ticksAsked_;
  InterruptLocked();
  cv_.notify_all();
  cv_.wait(lock, [&] { return ticksSeen_ >= mine || taskEnded_; });
}

bool runWatch::Pass(runtimes::RunEvent ev) {
  std::unique_lock<std::mutex> lock(mu_);
  // The slot holds one event at a time. Pass waits for the reader to empty it, puts ev in, then
  // waits again until the reader has taken it, so it returns true only after a real hand-over.
  cv_.wait(lock, [&] { return !slot_ || closed_; });
  if (closed_) return false;
  slot_ = std::move(ev);
  cv_.notify_all();
  cv_.wait(lock, [&] { return !slot_ || closed_; });
  if (slot_) {  // Close came before the reader took it
    slot_.reset();
    return false;
  }
  return true;
}

void runWatch::EndStream() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    streamEnded_ = true;
    // taskEnded_ is set here as well, so that a late OnTick returns at once.
    taskEnded_ = true;
  }
  cv_.notify_all();
}

std::optional<runtimes::RunEvent> runWatch::Stream::Receive(const base::Context& ctx) {
  runWatch& w = w_;
  // When the context ends, this wakes the reader by notifying cv_ under the lock; the wait
  // predicate then sees ctx.IsDone().
  uint64_t reg = ctx.OnDone([&w] {
    std::lock_guard<std::mutex> lock(w.mu_);
    w.cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(w.mu_);
  w.cv_.wait(lock, [&] { return w.slot_.has_value() || w.streamEnded_ || w.closed_ || ctx.IsDone(); });
  std::optional<runtimes::RunEvent> out;
  // An event still in the slot after Close is not returned; Pass drops it instead.
  if (w.slot_ && !w.closed_) {
    out = std::move(w.slot_);
    w.slot_.reset();
  }
  lock.unlock();
  ctx.RemoveOnDone(reg);
  // This wakes Pass, which is waiting for the slot to empty.
  w.cv_.notify_all();
  return out;
}

void runWatch::Loop(std::shared_ptr<runtimes::EventQueue> events) {
  // When opts_.ticker is set it replaces the real ticker thread; either way, ticks arrive through
  // OnTick.
  std::function<void()> stop_ticker =
      (opts_.ticker ? opts_.ticker : TickerFunc(RealTicker))(opts_.tick, [this] { OnTick(); });

  // On expiry the run is cancelled first. Then a RunError carrying the message, with both ids set
  // to the run id, goes to the reader.
  auto expire = [&](const std::string& message) {
    if (cancel_) cancel_();
    auto err = std::make_unique<agentproto::RunError>();
    err->TaskID = runID_;
    err->RunID = runID_;
    err->Message = message;
    Pass(std::move(err));
  };

  while (true) {
    // A fresh cancellable context is made on each turn, because one cancelled by a tick cannot be
    // reused.
    auto [wait_ctx, wait_cancel] = base::WithCancel(base::Context());
    bool tick = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Stop and Close end the loop without an error event.
      if (closed_ || stopRaised_) break;
      // A pending tick is served before the task waits for events. Otherwise the wait's cancel is
      // published, so that OnTick, Stop or Close can interrupt the wait.
      if (ticksSeen_ < ticksAsked_) {
        ticksSeen_ = ticksAsked_;
        tick = true;
      } else {
        interrupt_ = wait_cancel;
      }
    }
    if (tick) {
      TickOutcome outcome = TickOutcome::kNothing;
      // No limit is checked while paused, after a finish with toEnd, or before the first counted
      // event. With the defaults, a last event 15 minutes ago gives kIdle. Idle is tested first,
      // so a run that is both idle and over an hour reports idle.
      if (!paused_ && !finished_ && first_) {
        auto now = Now();
        if (now - last_ >= opts_.idle) outcome = TickOutcome::kIdle;
        else if (now - *first_ >= opts_.max) outcome = TickOutcome::kMax;
      }
      cv_.notify_all();  // the ticker may go on
      if (outcome == TickOutcome::kNothing) continue;
      expire(outcome == TickOutcome::kIdle ? opts_.idleMessage : opts_.maxMessage);
      break;
    }

    std::optional<runtimes::RunEvent> ev = events->Receive(wait_ctx);
    {
      std::lock_guard<std::mutex> lock(mu_);
      interrupt_ = nullptr;
    }
    const bool woken = wait_ctx.IsDone();  // for a tick, Stop or Close
    wait_cancel();
    // No event and no wake-up means the queue itself has ended.
    if (!ev) {
      if (woken) continue;
      break;  // the run's stream has ended
    }
    // A null event is skipped without touching the clock.
    if (!*ev) continue;

    auto* lifecycle = dynamic_cast<const agentproto::RunLifecycle*>(ev->get());
    // The queued phase clears first_, so the max limit restarts from the next counted event.
    if (lifecycle && lifecycle->Phase == agentproto::kPhaseQueued) {
      first_.reset();
      paused_ = true;
    } else {
      auto now = Now();
      if (!first_) first_ = now;
      last_ = now;
      paused_ = false;
    }
    // This is tested before Pass moves the event away.
    bool terminal = runtimes::IsTerminal(**ev);
    if (!Pass(std::move(*ev))) break;
    if (terminal) {
      // Without toEnd, the watch ends at the first terminal event. With toEnd, the limits stop
      // being checked but events keep flowing.
      if (!opts_.toEnd) break;
      finished_ = true;
    }
  }
  // A tick waiting for this task returns first, so that the ticker can be
  // joined; the reader learns of the end only after that.
  {
    std::lock_guard<std::mutex> lock(mu_);
    taskEnded_ = true;
  }
  cv_.notify_all();
  // The ticker can be joined here because taskEnded_ has already released any OnTick blocked on
  // this task.
  stop_ticker();
  EndStream();
}

}  // namespace global
