// The hang-up notice on connected socket pairs: the peer's close or reset
// is noticed, data from the peer is not, and a forgotten watch never fires.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/sync.h"
#include "platform/hangup_watch.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

struct Pair {
  int ours = -1, peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  void ClosePeer() {
    ::close(peer);
    peer = -1;
  }
};

TEST(HangupWatch, PeerCloseIsNoticedAndDataIsNot) {
  HangupWatch watch;
  Pair p;
  base::Signal gone;
  uint64_t id = watch.Watch(p.ours, [&] { gone.Raise(); });
  ASSERT_NE(id, 0u);
  ASSERT_EQ(::write(p.peer, "next request", 12), 12);
  EXPECT_FALSE(gone.WaitFor(200ms));
  p.ClosePeer();
  EXPECT_TRUE(gone.WaitFor(10s));
  watch.Forget(id);  // after it fired: nothing to do
}

TEST(HangupWatch, ShutdownHereIsNoticed) {
  HangupWatch watch;
  Pair p;
  base::Signal gone;
  uint64_t id = watch.Watch(p.ours, [&] { gone.Raise(); });
  ::shutdown(p.ours, SHUT_RDWR);
  EXPECT_TRUE(gone.WaitFor(10s));
  watch.Forget(id);
}

TEST(HangupWatch, ForgottenWatchNeverFires) {
  HangupWatch watch;
  Pair p;
  std::atomic<int> fired{0};
  uint64_t id = watch.Watch(p.ours, [&] { ++fired; });
  watch.Forget(id);
  p.ClosePeer();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fired.load(), 0);
  watch.Forget(0);
}

}  // namespace
}  // namespace platform
