// Behind the fence a program cannot read the environment or the memory of
// the process that started it (what an OpenCode command could otherwise take
// from its serve process), while its own and its children's stay readable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/landlock_scopes.h"
#include "platform/process_fence.h"

namespace {

// Whether /proc/<pid>/<what> can be opened for reading.
bool Readable(pid_t pid, const char* what) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c;
  const bool read = ::read(fd, &c, 1) >= 0;
  ::close(fd);
  return read;
}

// The fence holds for processes without CAP_SYS_PTRACE, as in the sandbox,
// which keeps no capability: a test that runs as root gives up its own.
bool DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  return ::syscall(SYS_capset, &header, none) == 0;
}

// Runs body in a forked child and returns its exit code.
template <typename Body>
int InChild(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(ProcessFence, TheFencedProcessCannotReadItsStartersEnvironmentOrMemory) {
  if (platform::LandlockAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  const int code = InChild([] {
    if (!DropCapabilities()) return 7;
    const pid_t starter = ::getpid();
    return InChild([&] {
      if (!Readable(starter, "environ")) return 1;  // readable before the fence
      if (platform::FenceOffOutside()) return 2;
      if (Readable(starter, "environ")) return 3;
      if (Readable(starter, "mem")) return 4;
      if (!Readable(::getpid(), "environ")) return 5;
      // What the fenced process starts is inside with it.
      const pid_t self = ::getpid();
      return InChild([&] { return Readable(self, "environ") ? 0 : 6; });
    });
  });
  EXPECT_EQ(code, 0);
}

TEST(ProcessFence, FencesNestSoAFenceInsideAFenceHoldsToo) {
  if (platform::LandlockAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  const int code = InChild([] {
    if (!DropCapabilities()) return 7;
    if (platform::FenceOffOutside()) return 1;
    const pid_t outer = ::getpid();
    return InChild([&] {
      if (!Readable(outer, "environ")) return 4;
      if (platform::FenceOffOutside()) return 2;
      return Readable(outer, "environ") ? 3 : 0;
    });
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
