/*
 * Tests base's Context (a cancellation tree with deadlines, values and done callbacks) and its
 * sync primitives: a bounded queue, a one-shot signal and a wait group.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sync.h"

using namespace base;
using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // A value-carrying child shares its parent's done state, so cancelling child also ends
  // grandchild.
  auto grandchild = child.WithValue("run", std::string("r1"));
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  auto [other, cancel_other] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other.IsDone());
  // Values stay readable after cancellation; an unknown key gives nullptr.
  EXPECT_EQ(*grandchild.ValueAs<std::string>("run"), "r1");
  EXPECT_EQ(grandchild.Value("missing"), nullptr);
  cancel_other();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  cancel();  // after the fact: keeps the first reason
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  // A deadline already past makes the context done at once.
  auto [past, c2] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.IsDone());
  auto [child, c3] = WithTimeout(ctx, 1h);  // inherits the parent's end
  EXPECT_TRUE(child.IsDone());
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, removed{0};
  ctx.OnDone([&] { ++ran; });
  uint64_t id = ctx.OnDone([&] { ++removed; });
  // A removed callback never runs; the second cancel runs nothing again.
  ctx.RemoveOnDone(id);
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  ctx.OnDone([&] { ++ran; });  // already done: runs at once
  EXPECT_EQ(ran.load(), 2);
  auto [cause_ctx, cancel_cause] = WithCancelCause(Context::Background());
  Error why = Error::New("shutdown");
  // The cause passed to cancel becomes the context's Err.
  cancel_cause(why);
  EXPECT_TRUE(cause_ctx.Err().Is(why));
}

TEST(BoundedQueue, SenderWaitsForRoomOrCancellation) {
  // Capacity 2: the third item cannot go in until a reader takes one.
  BoundedQueue<int> q(2);
  Context bg;
  EXPECT_FALSE(q.Send(bg, 1));
  EXPECT_FALSE(q.Send(bg, 2));
  EXPECT_FALSE(q.TrySend(3));
  auto [ctx, cancel] = WithCancel(bg);
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  Error err = q.Send(ctx, 3);  // full: waits until cancelled
  t.join();
  EXPECT_TRUE(err.Is(ErrCanceled()));
  std::thread reader([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(q.Receive(), 1);
  });
  EXPECT_FALSE(q.Send(bg, 4));  // waits for the reader to make room
  reader.join();
  // After Close, Send fails, but the queued items 2 and 4 still drain before Receive returns
  // nullopt.
  q.Close();
  EXPECT_TRUE(q.Send(bg, 5).Is(ErrQueueClosed()));
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), 4);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(Sync, SignalAndWaitGroup) {
  Signal s;
  // Raise reports true only on the first call; once raised, WaitFor(0ms) returns true at once.
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  EXPECT_TRUE(s.WaitFor(0ms));
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    wg.Add();
    threads.emplace_back([&] {
      ++n;
      wg.Done();
    });
  }
  // Each Done matches one Add; all eight threads have run when the wait returns.
  EXPECT_TRUE(wg.WaitFor(5s));
  EXPECT_EQ(n.load(), 8);
  for (auto& t : threads) t.join();
}
