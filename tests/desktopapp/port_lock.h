// The daemon the desktop starts listens on its fixed port 27384, and other
// build trees may run such a test at the same moment: every test that
// starts a daemon there takes the same lock file first.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace desktopapptest {

class PortLock {
 public:
  explicit PortLock(std::chrono::seconds limit) {
    fd_ = ::open("/tmp/kelvane-test-port-27384.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    auto end = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > end) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    held_ = fd_ >= 0;
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// True once nothing listens on 127.0.0.1:port, false after limit.
inline bool PortFreeWithin(int port, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool listening = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    if (!listening) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace desktopapptest
