/*
 * Turns SIGINT and SIGTERM into calls of a callback on an ordinary thread. The handler only writes
 * the signal number as one byte to a non-blocking pipe, and a reader thread turns each byte into a
 * name and calls on_signal. g_write_fd is the state the handler and Install share, and it lets
 * only one install exist at a time. The destructor restores the earlier actions, clears
 * g_write_fd, sends a 0 byte to stop the reader and joins it.
 */
#include "platform/shutdown_signals.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/format.h"
#include "platform/sys_error.h"

namespace platform {
namespace {

// The same order indexes Impl::previous, so each signal's old action is restored in the
// destructor.
constexpr int kHandled[] = {SIGINT, SIGTERM};
// Where the handler writes the signal number; -1 when none is installed.
std::atomic<int> g_write_fd{-1};

// Only async-signal-safe calls. errno is saved because write may change it under the code the
// signal interrupted. A byte is dropped when the pipe is full.
void OnSignal(int sig) {
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    // Signal numbers fit in a byte and none is 0, which leaves 0 free as the reader's stop byte.
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

struct ShutdownSignals::Impl {
  int read_fd = -1;
  int write_fd = -1;
  std::thread reader;
  struct sigaction previous[std::size(kHandled)] = {};
};

// Takes the C library's description, e.g. "Interrupt", and lowers its first letter to give
// "interrupt".
std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string name = d ? d : base::Sprintf("signal %d", sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

ShutdownSignals::ShutdownSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<ShutdownSignals>> ShutdownSignals::Install(
    std::function<void(std::string_view)> on_signal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // a flood of signals must never block the handler
  int expected = -1;
  // Claims the global slot atomically, so a second Install fails while the first object lives.
  if (!g_write_fd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Error::New("shutdown signals: already installed");
  }
  auto impl = std::make_unique<Impl>();
  impl->read_fd = fds[0];
  impl->write_fd = fds[1];
  impl->reader = std::thread([fd = fds[0], on_signal = std::move(on_signal)] {
    for (;;) {
      unsigned char b;
      ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // 0: the object is going away
      on_signal(SignalName(b));
    }
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // With SA_RESTART, system calls that the signal interrupts elsewhere resume rather than fail
  // with EINTR.
  sa.sa_flags = SA_RESTART;
  // Handlers go in last, after g_write_fd and the reader are ready.
  for (size_t i = 0; i < std::size(kHandled); ++i) ::sigaction(kHandled[i], &sa, &impl->previous[i]);
  return std::unique_ptr<ShutdownSignals>(new ShutdownSignals(std::move(impl)));
}

base::Result<std::unique_ptr<ShutdownSignals>> ShutdownSignals::Install(base::Signal& signal) {
  return Install([&signal](std::string_view) { signal.Raise(); });
}

ShutdownSignals::~ShutdownSignals() {
  // Restoring the actions before clearing g_write_fd keeps the handler from running later than
  // this.
  for (size_t i = 0; i < std::size(kHandled); ++i) ::sigaction(kHandled[i], &impl_->previous[i], nullptr);
  g_write_fd.store(-1);
  unsigned char stop = 0;
  ::fcntl(impl_->write_fd, F_SETFL, 0);
  ssize_t ignored = ::write(impl_->write_fd, &stop, 1);
  (void)ignored;
  if (impl_->reader.joinable()) impl_->reader.join();
  // The pipe stays open: a handler already running on another task may
  // still write to it, and must find neither a closed nor a reused fd.
}

}  // namespace platform
