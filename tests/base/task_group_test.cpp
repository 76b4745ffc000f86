// The task group: tasks run on their own, cancel together, are joined
// before their owner goes, and an exception ends only its own task.
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/sync.h"

using namespace std::chrono_literals;

TEST(TaskGroup, CancelEndsWatchingTasksAndJoinWaitsForThem) {
  base::TaskGroup tasks;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.Spawn("watcher", [&] {
      tasks.Context().Wait();
      std::this_thread::sleep_for(20ms);  // still running when Cancel returns
      ended++;
    }));
  }
  EXPECT_FALSE(tasks.Join(50ms));
  EXPECT_EQ(tasks.Running(), (std::vector<std::string>{"watcher", "watcher", "watcher"}));
  tasks.Cancel();
  ASSERT_TRUE(tasks.Join(10s));
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(tasks.Running().empty());
  // Nothing starts once the group is cancelled.
  bool ran = false;
  EXPECT_FALSE(tasks.Spawn("late", [&] { ran = true; }));
  EXPECT_TRUE(tasks.Join(1s));
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, AnExceptionEndsOnlyItsTaskAndIsReported) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> failures;
  base::TaskGroup tasks([&](const std::string& task, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    failures.emplace_back(task, what);
  });
  base::Signal other_done;
  tasks.Spawn("thrower", [] { throw std::runtime_error("bad UTF-8 in $HOME"); });
  tasks.Spawn("odd thrower", [] { throw 42; });
  tasks.Spawn("bystander", [&] { other_done.Raise(); });
  ASSERT_TRUE(tasks.Join(10s));
  EXPECT_TRUE(other_done.Raised());
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(failures.size(), 2u);
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures[0], (std::pair<std::string, std::string>{"odd thrower", "unknown exception"}));
  EXPECT_EQ(failures[1], (std::pair<std::string, std::string>{"thrower", "bad UTF-8 in $HOME"}));
}

TEST(TaskGroup, DestructionWaitsForTheTasks) {
  std::atomic<bool> finished{false};
  {
    base::TaskGroup tasks;
    tasks.Spawn("slow", [&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

// Join returns once each task's thread is over, its thread-local state
// included: nothing of a task runs on once its owner has joined it.
TEST(TaskGroup, JoinWaitsForTheThreadsThemselves) {
  static std::atomic<int> threads_over{0};
  struct AtThreadEnd {
    ~AtThreadEnd() {
      std::this_thread::sleep_for(20ms);
      threads_over++;
    }
  };
  base::TaskGroup tasks;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(tasks.Spawn("short", [] { thread_local AtThreadEnd mark; (void)mark; }));
  ASSERT_TRUE(tasks.Join(10s));
  EXPECT_EQ(threads_over.load(), 3);
}
