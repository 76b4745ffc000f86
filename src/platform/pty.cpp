// Start and the one Process implementation: a shell leading its own session
// on the slave side of a pseudo-terminal, watched by a task of its own.
#include "platform/pty.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "base/format.h"
#include "base/sync.h"
#include "platform/child_failure.h"
#include "platform/env.h"
#include "platform/fd.h"
#include "platform/lookpath.h"
#include "platform/process.h"
#include "platform/pty_guard.h"
#include "platform/sys_error.h"

namespace platform::pty {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kDefaultCols = 80;
constexpr uint16_t kDefaultRows = 24;
constexpr uint16_t kMaxSide = 32767;
// How long Close waits for a killed shell before it closes the terminal
// anyway.
constexpr auto kCloseGrace = std::chrono::seconds(5);

uint16_t ClampSide(uint16_t v) { return std::min(v, kMaxSide); }

const base::Error& ErrClosed() {
  static const base::Error err = base::Error::New("file already closed");
  return err;
}

// A flag that poll can watch: an eventfd that becomes readable once raised.
class PollFlag {
 public:
  base::Error Open() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return SysError("eventfd", errno);
    fd_ = Fd(fd);
    return {};
  }
  void Raise() {
    if (raised_.exchange(true)) return;
    uint64_t one = 1;
    ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
    (void)ignored;  // an eventfd counter this small cannot overflow
  }
  bool Raised() const { return raised_.load(); }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::atomic<bool> raised_{false};
};

// Waits until fd is ready for events or flag is raised; true for fd.
bool PollFor(int fd, short events, const PollFlag& flag) {
  for (;;) {
    pollfd fds[2] = {{flag.fd(), POLLIN, 0}, {fd, events, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return true;  // let the read or write report what is wrong
    }
    if (fds[0].revents != 0) return false;
    if (fds[1].revents != 0) return true;
  }
}

class PtyProcess final : public Process {
 public:
  PtyProcess(pid_t guard, pid_t shell, Fd master) : guard_(guard), shell_(shell), master_(std::move(master)) {}

  // The flags must open before the monitor starts.
  base::Error Init() {
    if (auto e = in_closed_.Open()) return e;
    if (auto e = out_closed_.Open()) return e;
    if (auto e = close_requested_.Open()) return e;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, guard_, 0));
    if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
    return {};
  }

  void StartMonitor() { monitor_ = std::thread([this] { Monitor(); }); }

  ~PtyProcess() override {
    Close().IgnoreError();  // always succeeds
    if (monitor_.joinable()) monitor_.join();
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (!PollFor(master_.get(), POLLIN, out_closed_)) return size_t{0};
      ssize_t r = ::read(master_.get(), buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EAGAIN || errno == EINTR) continue;
      // The slave side has no process left: the end of the stream.
      if (errno == EIO) return size_t{0};
      return SysError("read /dev/ptmx", errno);
    }
  }

  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      if (!PollFor(master_.get(), POLLOUT, in_closed_)) return base::Errorf("write /dev/ptmx: %w", ErrClosed());
      ssize_t w = ::write(master_.get(), data.data(), data.size());
      if (w > 0) {
        data.remove_prefix(static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return SysError("write /dev/ptmx", w < 0 ? errno : EIO);
    }
    return {};
  }

  base::Error Resize(uint16_t cols, uint16_t rows) override {
    std::lock_guard<std::mutex> lock(console_mu_);
    if (!console_open_) return {};
    winsize ws{};
    ws.ws_col = ClampSide(cols);
    ws.ws_row = ClampSide(rows);
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return SysError("resize", errno);
    return {};
  }

  base::Result<int> Wait() override {
    done_.Wait();
    std::lock_guard<std::mutex> lock(kill_mu_);
    if (wait_err_) return wait_err_;
    return code_;
  }

  base::Error Kill() override {
    std::lock_guard<std::mutex> lock(kill_mu_);
    if (reaped_) return {};
    kill_requested_ = true;
    // The guard ends the shell and everything it started.
    if (::kill(guard_, SIGTERM) != 0 && errno != ESRCH) return SysError(base::Sprintf("kill %d", guard_), errno);
    return {};
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    Kill().IgnoreError();  // a shell that cannot be killed still gets its terminal closed below
    in_closed_.Raise();
    // The terminal and its output close once the shell has ended, or after
    // the grace: the monitor does that, unless it has already finished.
    std::lock_guard<std::mutex> lock(close_mu_);
    close_pending_ = true;
    if (monitor_finished_) out_closed_.Raise();
    else close_requested_.Raise();
    return {};
  }

  int Pid() const override { return shell_; }

  // For a shell nothing will watch (the monitor could not start): ends its
  // tree and reaps the guard, so the handle's end touches no other process.
  void KillAndReap() {
    std::lock_guard<std::mutex> lock(kill_mu_);
    ::kill(guard_, SIGTERM);
    int status;
    while (::waitpid(guard_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    done_.Raise();
  }

 private:
  // Waits for the guard, which ends once the shell and all it started have
  // (and, after Close, for the grace), then closes the terminal, reaps the
  // guard and reports the shell's code.
  void Monitor() {
    WaitForExit();
    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(guard_), &info, WEXITED | WNOWAIT);
    while (rc != 0 && errno == EINTR);
    int wait_errno = rc != 0 ? errno : 0;
    {
      std::lock_guard<std::mutex> lock(kill_mu_);
      if (wait_errno != 0) {
        wait_err_ = SysError("wait", wait_errno);
      } else if (info.si_code == CLD_EXITED) {
        // The guard exits with the shell's code: 128 + 9 for a SIGKILL.
        code_ = kill_requested_ && info.si_status == 128 + SIGKILL ? 1 : info.si_status;
      } else {
        code_ = kill_requested_ && info.si_status == SIGKILL ? 1 : 128 + info.si_status;
      }
    }
    CloseConsole();
    {
      // Reaped only now: until then the guard's pid cannot be taken by
      // another process, and Kill cannot hit a stranger.
      std::lock_guard<std::mutex> lock(kill_mu_);
      int status;
      while (::waitpid(guard_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    done_.Raise();
    std::lock_guard<std::mutex> lock(close_mu_);
    monitor_finished_ = true;
    if (close_pending_) out_closed_.Raise();
  }

  // Returns once the guard has exited. After a Close request it closes the
  // terminal and its output when the shell is not gone within the grace.
  void WaitForExit() {
    if (pidfd_ < 0) return;  // no pidfd: waitid blocks instead
    std::optional<Clock::time_point> deadline;
    bool grace_over = false;
    for (;;) {
      pollfd fds[2] = {{pidfd_, POLLIN, 0}, {close_requested_.fd(), POLLIN, 0}};
      nfds_t count = deadline ? 1 : 2;
      int timeout = -1;
      if (deadline && !grace_over) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = static_cast<int>(std::max<int64_t>(left, 0));
      }
      int rc = ::poll(fds, count, timeout);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (count == 2 && fds[1].revents != 0) {
        deadline = Clock::now() + kCloseGrace;
        continue;
      }
      if (rc == 0 && deadline && !grace_over) {
        grace_over = true;
        CloseConsole();
        out_closed_.Raise();
      }
    }
  }

  // The terminal closes with its shell: no resize reaches it any more.
  // The guard has ended whatever the shell left running, so the output
  // stream ends too.
  void CloseConsole() {
    std::lock_guard<std::mutex> lock(console_mu_);
    console_open_ = false;
  }

  const pid_t guard_;
  const pid_t shell_;
  Fd master_;  // non-blocking; Read and Write wait in poll
  int pidfd_ = -1;
  std::thread monitor_;

  PollFlag in_closed_;        // Close: Write fails from now on
  PollFlag out_closed_;       // Read reports the end of the stream
  PollFlag close_requested_;  // wakes the monitor for the grace

  std::mutex console_mu_;  // orders Resize against the terminal's close
  bool console_open_ = true;

  std::mutex kill_mu_;  // orders Kill against the reaping of the shell
  bool reaped_ = false;
  bool kill_requested_ = false;
  int code_ = 0;
  base::Error wait_err_;
  base::Signal done_;

  std::atomic<bool> closed_{false};
  std::mutex close_mu_;  // hands the output's close to the monitor or Close
  bool close_pending_ = false;
  bool monitor_finished_ = false;
};

// The guard reports the shell's pid, or a failure before the shell runs,
// through the close-on-exec pipe (platform/child_failure.h).
using platform::internal::ChildFailure;
using platform::internal::kStageChdir;

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

struct Spawned {
  pid_t guard;
  pid_t shell;
  Fd master;
};

// Opens the pair and forks the shell's guard; runs on the fork task, so no
// other fork can copy the pair's descriptors before they are close-on-exec.
base::Result<Spawned> OpenAndFork(const std::string& shell, const std::string& path,
                                  const std::vector<std::string>& args, const std::string& dir,
                                  const std::vector<std::string>& env, winsize size) {
  int master_fd = -1, slave_fd = -1;
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0)
    return base::Errorf("pty: openpty: %w", SysError("", errno));
  Fd master(master_fd), slave(slave_fd);
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
  if (::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK) != 0)
    return base::Errorf("pty: openpty: %w", SysError("", errno));
  // Line editing that knows a character may take several bytes.
  termios tio{};
  if (::tcgetattr(slave.get(), &tio) == 0) {
    tio.c_iflag |= IUTF8;
    ::tcsetattr(slave.get(), TCSANOW, &tio);
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Errorf("pty: start %s: %w", shell, SysError("pipe", errno));
  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(shell);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env);
  internal::ShellSpec spec{path.c_str(), argv.data(), envp.data(), dir.empty() ? nullptr : dir.c_str(),
                           slave.get(),  size,        report[1]};
  const pid_t daemon = ::getpid();

  pid_t guard = ::fork();
  if (guard == 0) internal::RunGuard(spec, daemon);
  int fork_errno = errno;
  ::close(report[1]);
  slave.Close();  // the shell holds the only copy: its end is the stream's end
  if (guard < 0) {
    ::close(report[0]);
    return base::Errorf("pty: start %s: %w", shell, SysError("fork", fork_errno));
  }
  // The shell's pid from the guard, then the end of the pipe once the shell
  // runs its program; or a failure.
  pid_t shell_pid = -1;
  std::optional<ChildFailure> failure;
  for (;;) {
    ChildFailure record{};
    ssize_t n = ::read(report[0], &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof record)) break;
    if (record.stage == internal::kStageShellPid) shell_pid = record.err;
    else failure = record;
  }
  ::close(report[0]);
  if (!failure && shell_pid > 0) return Spawned{guard, shell_pid, std::move(master)};

  // The guard ends by itself once its shell has failed.
  int status;
  while (::waitpid(guard, &status, 0) < 0 && errno == EINTR) {
  }
  if (!failure) return base::Errorf("pty: start %s: %w", shell, SysError("fork", ECHILD));
  if (failure->stage == kStageChdir)
    return base::Errorf("pty: start %s: %w", shell, SysError("chdir " + dir, failure->err));
  return base::Errorf("pty: start %s: %w", shell, SysError("", failure->err));
}

}  // namespace

base::Result<std::shared_ptr<Process>> Start(Options opts) {
  return Start(std::move(opts), [](std::string_view name) { return env::Get(name); });
}

base::Result<std::shared_ptr<Process>> Start(Options opts, const EnvLookup& lookup) {
  if (opts.Shell.empty()) {
    auto shell = DefaultShell(lookup);
    if (!shell.ok()) return shell.error();
    opts.Shell = *shell;
  }
  if (!opts.Args) opts.Args = DefaultArgs(opts.Shell);
  // An empty list stands for the daemon's environment, as an empty
  // environment block does where this was designed.
  std::vector<std::string> env = opts.Env && !opts.Env->empty() ? std::move(*opts.Env) : env::Environ();
  for (const auto& entry : env)
    if (HasNul(entry)) return base::Errorf("pty: environment entry contains NUL: %q", entry);
  bool nul = HasNul(opts.Shell) || HasNul(opts.Dir);
  for (const auto& a : *opts.Args) nul = nul || HasNul(a);
  if (nul) return base::Errorf("pty: start %s: %w", opts.Shell, SysError("", EINVAL));

  auto path = LookPathIn(opts.Shell, lookup("PATH"));
  if (!path.ok()) return base::Errorf("pty: start %s: %w", opts.Shell, path.error());

  winsize size{};
  size.ws_col = ClampSide(opts.Cols ? opts.Cols : kDefaultCols);
  size.ws_row = ClampSide(opts.Rows ? opts.Rows : kDefaultRows);

  std::optional<base::Result<Spawned>> spawned;
  RunOnForkTask([&] { spawned.emplace(OpenAndFork(opts.Shell, *path, *opts.Args, opts.Dir, env, size)); });
  if (!spawned->ok()) return spawned->error();

  auto proc = std::make_shared<PtyProcess>((*spawned)->guard, (*spawned)->shell, std::move((*spawned)->master));
  base::Error failed = proc->Init();
  if (!failed) {
    try {
      proc->StartMonitor();
    } catch (const std::system_error& e) {
      failed = base::Errorf("pty: start %s: %s", opts.Shell, e.what());
    }
  }
  if (failed) {
    // Nothing watches the shell: it must not run on unwatched.
    proc->KillAndReap();
    return failed;
  }
  return std::shared_ptr<Process>(std::move(proc));
}

}  // namespace platform::pty
