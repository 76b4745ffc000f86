#include "platform/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace platform {

base::Result<LoopbackListener> ListenOnLoopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  const char* step = nullptr;
  // The first failing step names the error, and errno is saved before close can overwrite it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) step = "bind";
  else if (::listen(fd, backlog) != 0) step = "listen";
  else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) step = "getsockname";
  if (step) {
    int err = errno;
    ::close(fd);
    return SysError(step, err);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return SysError("eventfd", err);
  }
  // sin_port is in network byte order, hence ntohs.
  return LoopbackListener{fd, wake, ntohs(addr.sin_port)};
}

}  // namespace platform
