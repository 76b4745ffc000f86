// The run watchdog over a scripted event queue, with a clock and ticks the
// test drives.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agentproto/run.h"
#include "global/run_watch.h"

namespace global {
namespace {

using namespace std::chrono_literals;
using runtimes::EventQueue;
using runtimes::RunEvent;

// A clock the test moves and a ticker the test fires.
struct FakeTime {
  std::mutex mu;
  base::Clock::time_point now = base::Clock::time_point() + 1000h;
  std::function<void()> on_tick;
  std::atomic<bool> ticker_stopped{false};

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu);
    now += d;
  }
  // One tick; returns once the watchdog has looked at it.
  void Tick() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      fn = on_tick;
    }
    ASSERT_TRUE(fn) << "ticker not started";
    fn();
  }
  RunWatchOptions Options(bool to_end) {
    RunWatchOptions o;
    o.toEnd = to_end;
    o.now = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return now;
    };
    o.ticker = [this](std::chrono::nanoseconds, std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(mu);
      on_tick = std::move(fn);
      return std::function<void()>([this] { ticker_stopped = true; });
    };
    return o;
  }
};

RunEvent Lifecycle(const std::string& phase) {
  auto ev = std::make_unique<agentproto::RunLifecycle>();
  ev->Phase = phase;
  return ev;
}
RunEvent Finish() { return std::make_unique<agentproto::RunFinish>(); }

class RunWatchTest : public ::testing::Test {
 protected:
  void Start(bool to_end) {
    events_ = std::make_shared<EventQueue>(16);
    watch_ = newRunWatch("run-1", [this] { cancelled_ = true; }, time_.Options(to_end));
    stream_ = &watch_->Watch(events_);
    // The ticker starts on the watch task.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(time_.mu);
        if (time_.on_tick) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "ticker never started";
  }
  // Sends ev and reads it back through the watchdog.
  void Pass(RunEvent ev) {
    std::string type = ev->Type();
    ASSERT_FALSE(events_->Send(base::Context(), std::move(ev)));
    auto got = Next();
    ASSERT_TRUE(got && *got) << "expected " << type;
    EXPECT_EQ((*got)->Type(), type);
  }
  std::optional<RunEvent> Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    return stream_->Receive(ctx);
  }
  // The next thing on the stream is the watchdog's error with this message,
  // then the end.
  void ExpectExpired(const std::string& message) {
    auto got = Next();
    ASSERT_TRUE(got && *got);
    auto* err = dynamic_cast<agentproto::RunError*>(got->get());
    ASSERT_NE(err, nullptr) << (*got)->Type();
    EXPECT_EQ(err->Message, message);
    EXPECT_EQ(err->TaskID, "run-1");
    EXPECT_EQ(err->RunID, "run-1");
    EXPECT_TRUE(cancelled_);
    EXPECT_FALSE(Next());
  }
  // Proves a tick did nothing: an event sent after it still passes.
  void ExpectAlive() { Pass(Lifecycle("working")); }

  FakeTime time_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<runWatch> watch_;
  runWatch::Stream* stream_ = nullptr;
  std::atomic<bool> cancelled_{false};
};

TEST_F(RunWatchTest, IdleLimitStopsASilentRun) {
  Start(false);
  Pass(Lifecycle("working"));
  time_.Advance(14min);
  time_.Tick();
  Pass(Lifecycle("working"));  // resets the idle clock
  time_.Advance(14min + 59s);
  time_.Tick();
  ExpectAlive();
  time_.Advance(15min);
  time_.Tick();
  ExpectExpired("Stopped: no progress for 15 minutes.");
  EXPECT_TRUE(time_.ticker_stopped);
  EXPECT_FALSE(watch_->Stopped());
}

TEST_F(RunWatchTest, MaximumCountsFromTheFirstEvent) {
  Start(false);
  for (int i = 0; i < 6; ++i) {
    Pass(Lifecycle("working"));
    time_.Advance(10min);
    time_.Tick();
  }
  // An hour since the first event, ten minutes since the last one.
  ExpectExpired("Stopped: it ran for over an hour.");
}

TEST_F(RunWatchTest, IdleWinsWhenBothLimitsPassAtOneTick) {
  Start(false);
  Pass(Lifecycle("working"));
  time_.Advance(2h);
  time_.Tick();
  ExpectExpired("Stopped: no progress for 15 minutes.");
}

TEST_F(RunWatchTest, SilentOrQueuedRunsAreNeverStopped) {
  Start(false);
  time_.Advance(5h);
  time_.Tick();  // no event yet: the clock has not started
  Pass(Lifecycle("working"));
  Pass(Lifecycle("queued"));  // pauses and resets the clock
  time_.Advance(5h);
  time_.Tick();
  EXPECT_FALSE(cancelled_);
  // The next counted event starts both limits afresh.
  Pass(Lifecycle("working"));
  time_.Advance(14min);
  time_.Tick();
  ExpectAlive();
  time_.Advance(16min);
  time_.Tick();
  ExpectExpired("Stopped: no progress for 15 minutes.");
}

TEST_F(RunWatchTest, FinishEndsTheStreamUnlessToEnd) {
  Start(false);
  Pass(Lifecycle("working"));
  Pass(Finish());
  ASSERT_FALSE(events_->Send(base::Context(), Lifecycle("working")));
  EXPECT_FALSE(Next());  // ended right after the finish
}

TEST_F(RunWatchTest, ToEndPassesEventsAfterTheFinishAndNeverExpires) {
  Start(true);
  Pass(Lifecycle("working"));
  Pass(Finish());
  time_.Advance(3h);
  time_.Tick();
  Pass(Lifecycle("idle"));
  EXPECT_FALSE(cancelled_);
  events_->Close();
  EXPECT_FALSE(Next());  // the run's stream ended
}

TEST_F(RunWatchTest, StopEndsWithoutAnErrorEvent) {
  Start(true);
  Pass(Lifecycle("working"));
  EXPECT_FALSE(watch_->Stopped());
  watch_->Stop();
  watch_->Stop();
  EXPECT_TRUE(watch_->Stopped());
  EXPECT_TRUE(cancelled_);
  EXPECT_FALSE(Next());
}

TEST_F(RunWatchTest, CloseReleasesABlockedHandOver) {
  Start(false);
  // Nobody reads: the watch task blocks handing this over.
  ASSERT_FALSE(events_->Send(base::Context(), Lifecycle("working")));
  std::this_thread::sleep_for(20ms);
  watch_->Close();
  watch_->Close();
  EXPECT_FALSE(Next());
  EXPECT_FALSE(watch_->Stopped());
  EXPECT_FALSE(cancelled_);
}

}  // namespace
}  // namespace global
