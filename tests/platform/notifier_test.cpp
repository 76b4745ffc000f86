// The inotify notifier on a real folder: what each change reports, links
// left unwatched, and the ways a wait ends.
#include "platform/notifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "testutil/project_tree.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The events that arrive within a short while, one folder's worth.
std::vector<NotifyEvent> Drain(Notifier& n) {
  std::vector<NotifyEvent> out;
  for (;;) {
    NotifyBatch b = n.Wait(Clock::now() + 200ms);
    if (b.events.empty()) return out;
    out.insert(out.end(), b.events.begin(), b.events.end());
  }
}

TEST(InotifyNotifier, ReportsEachKindOfChangeInAWatchedFolder) {
  testutil::ProjectTree t;
  t.File("old.txt", "x");
  t.File("gone.txt", "x");
  auto made = NewNotifier();
  ASSERT_TRUE(made.ok());
  Notifier& n = **made;
  ASSERT_FALSE(n.Add(t.root()));

  struct Step {
    const char* what;
    std::function<void()> act;
    NotifyEvent want;
  };
  const std::string r = t.root() + "/";
  const Step steps[] = {
      {"create", [&] { std::FILE* f = std::fopen((r + "new.txt").c_str(), "w"); std::fclose(f); },
       {r + "new.txt", kNotifyCreate}},
      {"write", [&] { t.File("old.txt", "changed"); }, {r + "old.txt", kNotifyWrite}},
      {"delete", [&] { std::filesystem::remove(r + "gone.txt"); }, {r + "gone.txt", kNotifyRemove}},
      {"chmod", [&] { ::chmod((r + "old.txt").c_str(), 0600); }, {r + "old.txt", kNotifyAttrib}},
      {"mkdir", [&] { std::filesystem::create_directory(r + "dir"); }, {r + "dir", kNotifyCreate}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    auto got = Drain(n);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), s.want);
  }
  // A rename is the old name moved away and the new one moved in.
  std::filesystem::rename(r + "old.txt", r + "renamed.txt");
  auto got = Drain(n);
  EXPECT_EQ(got, (std::vector<NotifyEvent>{{r + "old.txt", kNotifyRename}, {r + "renamed.txt", kNotifyCreate}}));
  // Nothing below a subfolder that was not added.
  t.File("dir/inner.txt", "x");
  got = Drain(n);
  EXPECT_TRUE(got.empty());
}

TEST(InotifyNotifier, LinkedFoldersAreNotWatchedUnlessAsked) {
  testutil::ProjectTree t;
  t.Dir("real");
  t.Link("linked", "real");
  auto made = NewNotifier();
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE((*made)->Add(t.Path("linked")));
  EXPECT_TRUE((*made)->Add(t.Path("missing")));
  EXPECT_FALSE((*made)->Add(t.Path("linked"), FollowLink::kYes));
}

TEST(InotifyNotifier, WakeEndsAWaitAndCloseEndsTheQueue) {
  testutil::ProjectTree t;
  auto made = NewNotifier();
  ASSERT_TRUE(made.ok());
  Notifier& n = **made;
  ASSERT_FALSE(n.Add(t.root()));
  const auto start = Clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    n.Wake();
  });
  NotifyBatch b = n.Wait(Clock::time_point::max());
  waker.join();
  EXPECT_TRUE(b.events.empty());
  EXPECT_FALSE(b.closed);
  EXPECT_LT(Clock::now() - start, 10s);
  n.Close();
  n.Wake();  // harmless after Close
  EXPECT_TRUE(n.Wait(Clock::time_point::max()).closed);
}

TEST(InotifyNotifier, AnOverflowedQueueIsAnError) {
  testutil::ProjectTree t;
  auto made = NewNotifier();
  ASSERT_TRUE(made.ok());
  ASSERT_FALSE((*made)->Add(t.root()));
  // More events than the kernel queues for one reader (16,384 by default):
  // each file gives a create and a close-after-write.
  for (int i = 0; i < 9000; ++i) {
    std::FILE* f = std::fopen((t.root() + "/f" + std::to_string(i)).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  bool overflowed = false;
  for (int i = 0; i < 100 && !overflowed; ++i) {
    NotifyBatch b = (*made)->Wait(Clock::now() + 100ms);
    for (const auto& e : b.errors) overflowed |= e.Message().find("overflowed") != std::string::npos;
    if (b.events.empty() && b.errors.empty()) break;
  }
  EXPECT_TRUE(overflowed);
}

}  // namespace
}  // namespace platform
