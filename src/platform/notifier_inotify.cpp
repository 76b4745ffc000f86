// The notifier over inotify: one watch descriptor per folder, the events
// read whole from the descriptor, and an eventfd beside it so that Wake
// ends a poll at once.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <mutex>

#include "platform/fd.h"
#include "platform/notifier.h"
#include "platform/sys_error.h"

namespace platform {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

unsigned OpsOf(uint32_t mask) {
  unsigned ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kNotifyCreate;
  if (mask & IN_DELETE) ops |= kNotifyRemove;
  if (mask & IN_MOVED_FROM) ops |= kNotifyRename;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kNotifyWrite;
  if (mask & IN_ATTRIB) ops |= kNotifyAttrib;
  return ops;
}

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(Fd inotify, Fd wake) : inotify_(std::move(inotify)), wake_(std::move(wake)) {}

  base::Error Add(const std::string& dir, FollowLink follow) override {
    uint32_t mask = kWatchMask | (follow == FollowLink::kNo ? IN_DONT_FOLLOW : 0);
    int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), mask);
    if (wd < 0) return SysError("watch " + dir, errno);
    dirs_[wd] = dir;
    return {};
  }

  NotifyBatch Wait(Clock::time_point until) override {
    NotifyBatch out;
    if (!inotify_.valid()) {
      out.closed = true;
      return out;
    }
    struct pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, TimeoutMs(until));
    if (r < 0) {
      if (errno != EINTR) out.errors.push_back(SysError("poll inotify", errno));
      return out;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      (void)!::read(wake_.get(), &n, sizeof n);
    }
    if (fds[0].revents & POLLIN) ReadEvents(out);
    return out;
  }

  void Wake() override {
    std::lock_guard<std::mutex> lock(wake_mu_);
    if (!wake_.valid()) return;
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void Close() override {
    inotify_.Close();
    dirs_.clear();
    std::lock_guard<std::mutex> lock(wake_mu_);
    wake_.Close();
  }

 private:
  static int TimeoutMs(Clock::time_point until) {
    if (until == Clock::time_point::max()) return -1;
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so that the wait never ends just before until.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  // Everything the descriptor holds now.
  void ReadEvents(NotifyBatch& out) {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) out.errors.push_back(SysError("read inotify", errno));
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        Take(*ev, out);
      }
    }
  }

  void Take(const struct inotify_event& ev, NotifyBatch& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out.errors.push_back(base::Error::New("inotify: event queue overflowed; changes were lost"));
      return;
    }
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(ev.wd);
      return;
    }
    // A folder moved away keeps its watch under the old name; dropped here,
    // it is watched again under the new name when the move lands inside
    // the tree. The folder's own deletion and move are reported by its
    // parent's watch.
    if (ev.mask & IN_MOVE_SELF) {
      ::inotify_rm_watch(inotify_.get(), ev.wd);
      dirs_.erase(ev.wd);
      return;
    }
    if (ev.mask & IN_DELETE_SELF) return;
    auto dir = dirs_.find(ev.wd);
    if (dir == dirs_.end()) return;
    unsigned ops = OpsOf(ev.mask);
    if (ops == 0) return;
    std::string path = dir->second;
    if (ev.len > 0) {
      path += '/';
      path += ev.name;  // NUL-terminated, padded
    }
    out.events.push_back({std::move(path), ops});
  }

  Fd inotify_;
  std::map<int, std::string> dirs_;  // watch descriptor -> folder as added
  std::mutex wake_mu_;               // guards wake_ against Close
  Fd wake_;
};

}  // namespace

base::Result<std::unique_ptr<Notifier>> NewNotifier() {
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return SysError("inotify_init1", errno);
  Fd inotify(in);
  int ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev < 0) return SysError("eventfd", errno);
  return std::unique_ptr<Notifier>(std::make_unique<InotifyNotifier>(std::move(inotify), Fd(ev)));
}

}  // namespace platform
