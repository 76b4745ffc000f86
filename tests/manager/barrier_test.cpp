// The round barrier.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "manager/barrier.h"

namespace manager {
namespace {

using namespace std::chrono_literals;

// Counts that the test moves; records what the barrier asks.
class FakeHost : public BarrierHost {
 public:
  // The expected count is fixed at construction. The test changes the reported count through the
  // public atomic `count`.
  explicit FakeHost(int expected) : expected_(expected) {}
  int EmitCount(int64_t round_id) override {
    asked_round = round_id;
    return count.load();
  }
  int EmitCountExpected(int64_t) override { return expected_; }
  // Records the deadline of the context the barrier passes in and calls on_wait with the wait
  // number. The test cases show that the "ignored" error it returns never becomes the barrier's
  // result.
  base::Error Wait(const base::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mu);
    ++waits;
    deadline = ctx.Deadline();
    if (on_wait) on_wait(waits);
    return base::Error::New("ignored");
  }
  std::atomic<int> count{0};
  std::atomic<int64_t> asked_round{0};
  std::mutex mu;
  int waits = 0;
  std::optional<base::Clock::time_point> deadline;
  std::function<void(int)> on_wait;

 private:
  int expected_;
};

TEST(SyncBarrier, ReturnsWhenTheCountIsReached) {
  FakeHost host(3);
  // The count reaches 3 during the second Wait, so the barrier returns nil after exactly two waits
  // and has asked for round 42.
  host.on_wait = [&host](int waits) {
    if (waits == 2) host.count = 3;
  };
  SyncBarrier b{"ch", 42, 3, 600, 5};
  EXPECT_FALSE(b.Wait(base::Context::Background(), &host));
  EXPECT_EQ(host.waits, 2);
  EXPECT_EQ(host.asked_round, 42);
}

// With zero expected, the barrier returns nil even on an already cancelled context, and it never
// calls the host's Wait.
TEST(SyncBarrier, NothingExpectedReturnsAtOnce) {
  FakeHost host(0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(SyncBarrier({"ch", 1, 0, 600, 100}).Wait(ctx, &host));
  EXPECT_EQ(host.waits, 0);
}

TEST(SyncBarrier, AbsentHost) {
  base::Error err = SyncBarrier{}.Wait(base::Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "manager.SyncBarrier.Wait: nil receiver or host");
}

// With the fourth field at -1 there is no timeout. Only the cancel made on the third Wait ends the
// loop, and it yields ErrCanceled.
TEST(SyncBarrier, TheCallersContextEndsTheWait) {
  FakeHost host(2);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  host.on_wait = [c = cancel](int waits) {
    if (waits == 3) c();
  };
  base::Error err = SyncBarrier({"ch", 1, 2, -1, 1}).Wait(ctx, &host);
  EXPECT_TRUE(err.Is(base::ErrCanceled())) << err.Message();
  EXPECT_EQ(host.waits, 3);
}

TEST(SyncBarrier, TimeoutSecondsSetTheDeadlineOfTheWait) {
  struct Case {
    int timeout_seconds;
    std::optional<std::chrono::seconds> want;
  };
  // A timeout of -1 gives no deadline, 0 gives a 60 s default, and positive values are used as
  // seconds.
  for (const Case& c : {Case{-1, std::nullopt}, Case{0, 60s}, Case{5, 5s}, Case{600, 600s}}) {
    SCOPED_TRACE(c.timeout_seconds);
    FakeHost host(1);
    host.on_wait = [&host](int) { host.count = 1; };
    const auto before = base::Clock::now();
    EXPECT_FALSE(SyncBarrier({"ch", 1, 1, c.timeout_seconds, 1}).Wait(base::Context::Background(), &host));
    if (!c.want) {
      EXPECT_FALSE(host.deadline);
      continue;
    }
    ASSERT_TRUE(host.deadline);
    // The deadline must lie between the start time plus the timeout and the current time plus the
    // timeout.
    EXPECT_GE(*host.deadline, before + *c.want);
    EXPECT_LE(*host.deadline, base::Clock::now() + *c.want);
  }
}

TEST(SyncBarrier, ATimeOutEndsAWaitThatNeverCompletes) {
  FakeHost host(5);
  // The count stays at 0 against 5 expected, so only the 1 s timeout can end the wait. It must
  // poll at least twice before that happens.
  base::Error err = SyncBarrier({"ch", 1, 5, 1, 50}).Wait(base::Context::Background(), &host);
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded())) << err.Message();
  EXPECT_GE(host.waits, 2);
}

TEST(SyncBarrier, APollIntervalOfZeroPollsEverySecond) {
  FakeHost host(1);
  std::thread late([&host] {
    std::this_thread::sleep_for(100ms);
    host.count = 1;
  });
  const auto start = base::Clock::now();
  EXPECT_FALSE(SyncBarrier({"ch", 1, 1, 600, 0}).Wait(base::Context::Background(), &host));
  late.join();
  // The count arrived long before the second poll, which comes a second
  // after the first.
  EXPECT_EQ(host.waits, 1);
  EXPECT_GE(base::Clock::now() - start, 1s);
}

}  // namespace
}  // namespace manager
