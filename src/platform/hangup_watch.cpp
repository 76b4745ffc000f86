#include "platform/hangup_watch.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

namespace platform {

namespace {
constexpr uint64_t kWakeId = 0;
}

HangupWatch::HangupWatch() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return;  // Watch then answers 0
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return;
  try {
    task_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No task to be had: Watch answers 0 and callers go without the notice.
  }
}

HangupWatch::~HangupWatch() {
  if (task_.joinable()) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;  // an eventfd counter this small cannot overflow
    task_.join();
  }
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

uint64_t HangupWatch::Watch(int fd, std::function<void()> on_hangup) {
  if (!task_.joinable()) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = next_++;
  epoll_event ev{};
  // Only the end of the peer's side; data the peer sends meanwhile (a next
  // request) is left for the reader.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  entries_.emplace(id, Entry{fd, std::move(on_hangup)});
  return id;
}

void HangupWatch::Forget(uint64_t id) {
  if (id == 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    entries_.erase(it);
  }
  idle_.wait(lock, [&] { return running_ != id; });
}

void HangupWatch::Run() {
  epoll_event events[32];
  for (;;) {
    int n = ::epoll_wait(epoll_, events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) return;
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;  // forgotten meanwhile
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        fn = std::move(it->second.on_hangup);
        entries_.erase(it);
        running_ = id;
      }
      fn();
      std::lock_guard<std::mutex> lock(mu_);
      running_ = 0;
      idle_.notify_all();
    }
  }
}

}  // namespace platform
