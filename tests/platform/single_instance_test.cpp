/*
 * Tests SingleInstance. The first Acquire on a socket path gets an instance and handed set to
 * false; each later Acquire on that path passes its arguments and working folder to the first
 * one's Serve callback, in order, and gets true and a null instance. A socket file left without a
 * listener is taken over and removed when the instance is destroyed, and SingleInstancePath uses
 * XDG_RUNTIME_DIR when it is set, otherwise a folder named with the user id.
 */
#include "platform/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testutil/temp_dir.h"

namespace platform {
namespace {

TEST(SingleInstance, LaterLaunchesReachTheFirstInOrder) {
  testutil::TempDir dir;
  std::string path = base::JoinPath(dir.path(), "app.sock");
  // handed starts true, so the assertion below sees Acquire set it to false.
  bool handed = true;
  auto first = SingleInstance::Acquire(path, {{"--background"}, "/"}, &handed);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_FALSE(handed);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Launch> seen;
  (*first)->Serve([&](const Launch& l) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(l);
    cv.notify_all();
  });

  // One launch with no arguments, and one whose first argument holds a space, followed by a second
  // argument; both must arrive unchanged and in this order.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"KELVANE://connect?workspace=w 1", "x"}}) {
    bool later_handed = false;
    auto later = SingleInstance::Acquire(path, {args, "/some dir"}, &later_handed);
    ASSERT_TRUE(later.ok()) << later.error().Message();
    EXPECT_TRUE(later_handed);
    EXPECT_EQ(*later, nullptr);
  }
  std::unique_lock<std::mutex> lock(mu);
  // Waits up to 10 s for both launches to reach the callback.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 2; }));
  EXPECT_TRUE(seen[0].args.empty());
  EXPECT_EQ(seen[1].args, (std::vector<std::string>{"KELVANE://connect?workspace=w 1", "x"}));
  EXPECT_EQ(seen[1].cwd, "/some dir");
}

TEST(SingleInstance, StaleSocketIsTakenOver) {
  testutil::TempDir dir;
  std::string path = base::JoinPath(dir.path(), "app.sock");
  // A socket file whose listener is gone, as a crashed instance leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // No terminator is copied; the zeroed addr supplies it, as long as the path is shorter than
  // sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(base::FileExists(path));

  bool handed = true;
  auto first = SingleInstance::Acquire(path, {{}, "/"}, &handed);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE(handed);
  ASSERT_NE(*first, nullptr);
  (*first)->Serve([](const Launch&) {});
  // Destroying the instance removes its socket file.
  first->reset();
  EXPECT_FALSE(base::FileExists(path));  // removed at the end
}

TEST(SingleInstance, PathPrefersTheRuntimeFolder) {
  testutil::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto path = SingleInstancePath("com.kelvane.desktop");
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, dir.path() + "/com.kelvane.desktop.sock");
  auto fallback = SingleInstancePath("com.kelvane.desktop");
  ASSERT_TRUE(fallback.ok()) << fallback.error().Message();
  // The fallback path holds a folder whose name ends in "-<uid>".
  EXPECT_NE(fallback->find("/kelvane-" + std::to_string(::getuid()) + "/"), std::string::npos);
}

}  // namespace
}  // namespace platform
