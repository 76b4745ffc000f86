// The run watchdog: it sits between a run's event queue and the task that
// reads it, passes every event on, stops a run that shows no progress for
// too long or that runs too long, and is the stop function through which
// the host cancels the run.
//
//   auto watch = newRunWatch(run_id, cancel_run, RunWatchOptions::ForRun(/*to_end=*/true));
//   auto& events = watch->Watch(handle_events);
//   while (auto ev = events.Receive()) { ... }
//   watch->Close();
//
// The limits are checked on ticks only, so a silent run ends between `idle`
// and `idle + tick` after its last counted event. A "queued" lifecycle
// pauses the clock; the next counted event starts both limits afresh. A run
// that sends nothing at all is never stopped by the watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "runtimes/runtime.h"

namespace global {

// Starts calling on_tick every period; the returned function stops it and
// returns once on_tick is no longer called. on_tick returns once the
// watchdog has looked at the tick (at once after the watch task's end).
using TickerFunc =
    std::function<std::function<void()>(std::chrono::nanoseconds period, std::function<void()> on_tick)>;

struct RunWatchOptions {
  std::chrono::nanoseconds idle{std::chrono::minutes(15)};  // longest gap between counted events
  std::chrono::nanoseconds max{std::chrono::hours(1)};      // longest run, from the first counted event
  std::chrono::nanoseconds tick{std::chrono::seconds(10)};  // how often the limits are checked
  std::string idleMessage = "Stopped: no progress for 15 minutes.";
  std::string maxMessage = "Stopped: it ran for over an hour.";
  bool toEnd = false;  // pass events on after a finish or error (woken runs)
  // Time and ticks; the steady clock and a real ticker when empty.
  std::function<base::Clock::time_point()> now;
  TickerFunc ticker;
};

// The watch task and its ticker belong to the watchdog: Close (or the
// watchdog's end) ends and joins them.
class runWatch {
 public:
  // The reader's end: each event is handed over directly, no buffer.
  class Stream {
   public:
    // The next event; none once the stream has ended (or ctx ended first).
    std::optional<runtimes::RunEvent> Receive(const base::Context& ctx = base::Context());

   private:
    friend class runWatch;
    explicit Stream(runWatch& w) : w_(w) {}
    runWatch& w_;
  };

  runWatch(std::string run_id, base::CancelFunc cancel, RunWatchOptions opts);
  ~runWatch();  // Close()
  runWatch(const runWatch&) = delete;
  runWatch& operator=(const runWatch&) = delete;

  // Starts the watch task over the run's events. Once per watchdog.
  Stream& Watch(std::shared_ptr<runtimes::EventQueue> events);
  // Cancels the run and ends the stream without an error event. Acts once.
  void Stop();
  // The reader stops reading: ends the watch, releases a blocked hand-over
  // and joins the watch task. Acts once.
  void Close();
  bool Stopped() const { return stopped_.load(); }

 private:
  enum class TickOutcome { kNothing, kIdle, kMax };
  void Loop(std::shared_ptr<runtimes::EventQueue> events);
  // Hands ev to the reader; false when Close came first (ev is dropped).
  bool Pass(runtimes::RunEvent ev);
  void EndStream();
  void OnTick();
  // Wakes the task from its wait for the next event.
  void InterruptLocked();
  base::Clock::time_point Now() const;

  const std::string runID_;
  const base::CancelFunc cancel_;
  const RunWatchOptions opts_;
  std::atomic<bool> stopped_{false};
  std::once_flag stopOnce_;
  std::once_flag closeOnce_;
  Stream stream_{*this};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopRaised_ = false;  // stopCh
  bool closed_ = false;      // closed
  uint64_t ticksAsked_ = 0;
  uint64_t ticksSeen_ = 0;
  bool taskEnded_ = false;
  base::CancelFunc interrupt_;  // ends the task's current wait for an event
  std::optional<runtimes::RunEvent> slot_;
  bool streamEnded_ = false;

  // Watch-task state (only the task touches these).
  std::optional<base::Clock::time_point> first_;
  base::Clock::time_point last_{};
  bool paused_ = false;
  bool finished_ = false;

  std::thread task_;  // the watch task, once Watch has started it
};

std::shared_ptr<runWatch> newRunWatch(std::string run_id, base::CancelFunc cancel, RunWatchOptions opts = {});

}  // namespace global
