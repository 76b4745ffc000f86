// Walking the process table from a forked child (internal to the process
// layer): the guards that end what a program or a shell left behind run
// between fork and exit, where only async-signal-safe calls are allowed, so
// this reads /proc with raw getdents64 into a buffer on the stack and never
// allocates.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform::internal {

// Calls fn(pid, name) for every process but init and the caller; name is
// the pid as its /proc entry spells it. False when /proc cannot be opened.
template <class Fn>
bool ForEachOtherProcess(Fn fn) {
  const pid_t self = ::getpid();
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  char dents[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, dents, sizeof dents);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(dents + off);
      off += d->d_reclen;
      pid_t pid = 0;
      const char* c = d->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 1 || pid == self) continue;
      fn(pid, static_cast<const char*>(d->d_name));
    }
  }
  ::close(dir);
  return true;
}

}  // namespace platform::internal
