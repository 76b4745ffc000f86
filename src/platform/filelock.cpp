/*
 * Takes an exclusive flock on a lock file, trying without blocking in a loop so the wait can end
 * with the context. The lock lasts as long as the open descriptor. A move transfers it, and
 * Release unlocks and closes.
 */
#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/format.h"

namespace platform {

base::Result<FileLock> FileLock::Acquire(const std::string& path, const base::Context& ctx) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  // Wrapping fd at once means every early return below closes it.
  FileLock lock(fd);
  // Polling rather than a blocking flock keeps the wait cancellable.
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return base::ErrnoError("lock", path, errno);
    if (ctx.WaitFor(pause)) return base::Errorf("lock %s: %w", path, ctx.Err());
    // The pause starts at 1 ms and doubles after each failed try: 1, 2, 4, 8, 16, 32, then it
    // stays at 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The source is left at -1 so its destructor releases nothing.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
