// The store that lets the wake frames of one message share one responder
// decision: one computation per message id, waiters get its result, the
// least recently used ids beyond the limit are forgotten, and a failing
// computation still releases every waiter.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "classifier/routing_state.h"

namespace classifier {
namespace {

using namespace std::chrono_literals;

ResponderDecision Won(const std::string& who) {
  ResponderDecision d;
  d.Winner = who;
  d.Winners = {who};
  d.Reason = "sole_agent";
  return d;
}

TEST(ResponderStore, FramesOfOneMessageShareOneComputation) {
  ResponderStore store;
  std::atomic<int> computed{0};
  base::Signal release;
  auto slow = [&] {
    ++computed;
    release.Wait();
    return Won("a");
  };
  std::vector<std::thread> frames;
  std::vector<ResponderDecision> got(3);
  for (int i = 0; i < 3; ++i) frames.emplace_back([&, i] { got[i] = store.Decide("m1", slow); });
  // Every frame is in Decide before the computation ends.
  while (computed.load() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  release.Raise();
  for (auto& t : frames) t.join();
  EXPECT_EQ(computed.load(), 1);
  for (const auto& d : got) EXPECT_EQ(d.Winner, "a");
  EXPECT_EQ(store.Len(), 1u);

  // An empty message id is never shared.
  int plain = 0;
  auto count = [&] {
    ++plain;
    return Won("b");
  };
  store.Decide("", count);
  store.Decide("", count);
  EXPECT_EQ(plain, 2);
  EXPECT_EQ(store.Len(), 1u);
}

TEST(ResponderStore, LeastRecentlyUsedIdsAreForgotten) {
  ResponderStore store;  // the zero state keeps 256
  int computed = 0;
  auto compute = [&] {
    ++computed;
    return Won("a");
  };
  store.Decide("first", compute);
  store.Decide("kept", compute);
  for (int i = 0; i < 254; ++i) store.Decide("m" + std::to_string(i), compute);
  EXPECT_EQ(store.Len(), 256u);
  // Touching "kept" makes "first" the oldest.
  store.Decide("kept", compute);
  store.Decide("one more", compute);
  EXPECT_EQ(store.Len(), 256u);
  const int before = computed;
  store.Decide("kept", compute);
  EXPECT_EQ(computed, before);
  store.Decide("first", compute);  // evicted: computed anew
  EXPECT_EQ(computed, before + 1);
}

TEST(ResponderStore, WaiterOfAnEvictedEntryStillGetsItsDecision) {
  ResponderStore store(2);
  base::Signal started, release;
  std::thread computing([&] {
    store.Decide("slow", [&] {
      started.Raise();
      release.Wait();
      return Won("late");
    });
  });
  started.Wait();
  ResponderDecision waited;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    waited = store.Decide("slow", [] { return Won("wrong"); });
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  // Two newer ids push "slow" out while its computation runs.
  store.Decide("x", [] { return Won("x"); });
  store.Decide("y", [] { return Won("y"); });
  EXPECT_EQ(store.Len(), 2u);
  EXPECT_FALSE(done.load());
  release.Raise();
  computing.join();
  waiter.join();
  EXPECT_EQ(waited.Winner, "late");
}

TEST(ResponderStore, ThrowingComputationGivesEveryFrameClassifierError) {
  ResponderStore store;
  base::Signal started, release;
  ResponderDecision first, second;
  std::thread computing([&] {
    first = store.Decide("m", [&]() -> ResponderDecision {
      started.Raise();
      release.Wait();
      throw std::runtime_error("model exploded");
    });
  });
  started.Wait();
  std::thread waiting([&] { second = store.Decide("m", [] { return Won("never"); }); });
  std::this_thread::sleep_for(30ms);
  release.Raise();
  computing.join();
  waiting.join();
  for (const auto& d : {first, second}) {
    EXPECT_EQ(d.Reason, "classifier_error");
    EXPECT_TRUE(d.Winner.empty());
    EXPECT_TRUE(d.Winners.empty());
  }
}

}  // namespace
}  // namespace classifier
