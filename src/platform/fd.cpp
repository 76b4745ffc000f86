/*
 * Implements the move-only descriptor owner. Release hands out the number and leaves -1, and Close
 * closes at most once. The read and write loops retry on EINTR, and MakePipe creates both ends
 * close-on-exec.
 */
#include "platform/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/sys_error.h"

namespace platform {

// A self-move is skipped, because Close would otherwise close the descriptor about to be taken.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<size_t> Fd::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return SysError("read", errno);
  }
}

// Reads in 16 KiB chunks until a read returns zero bytes. On an error, the bytes gathered so far
// are dropped.
base::Result<std::string> Fd::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// A short write drops the written prefix and loops until every byte is out.
base::Error Fd::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace platform
