#include "platform/process.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/format.h"
#include "base/sync.h"
#include "platform/lookpath.h"
#include "platform/session_kill.h"
#include "platform/spawner.h"
#include "platform/sys_error.h"

namespace platform {

struct Process::State {
  pid_t pid = -1;  // also the process group id
  std::chrono::milliseconds wait_delay{0};

  std::mutex close_mu;  // one Close at a time
  std::mutex mu;
  bool reaped = false;          // after this the pid may belong to someone else
  bool kill_requested = false;  // Kill (or Close) came before the exit
  ExitStatus status;            // valid once exited is raised
  base::Signal exited;
  base::Signal closing;
  std::thread monitor;
  std::thread stdin_writer;  // writes ProcessOptions::stdin_data; joined by Close
  std::vector<std::pair<base::Context, uint64_t>> kill_hooks;

  Fd stdin_w, stdout_r, stderr_r;
};

namespace {

// Signals the whole group unless the child is gone for good. Until it is
// reaped the child's pid cannot be reused, so the group id stays ours.
base::Error SignalGroup(Process::State& s, int sig) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.reaped) return {};
  if (sig == SIGKILL && !s.exited.Raised()) s.kill_requested = true;
  if (::kill(-s.pid, sig) != 0 && errno != ESRCH) return SysError(base::Sprintf("kill -%d", s.pid), errno);
  return {};
}

ExitStatus StatusOf(const siginfo_t& info, bool kill_requested) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
    st.killed = kill_requested && st.signal == SIGKILL;
    // A cancelled run ends with exit code 1, whatever killed it.
    st.code = st.killed ? 1 : -1;
  }
  return st;
}

void Monitor(std::shared_ptr<Process::State> s) {
  siginfo_t info{};
  int rc;
  do rc = ::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT);
  while (rc != 0 && errno == EINTR);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (rc == 0) s->status = StatusOf(info, s->kill_requested);
    else s->status = ExitStatus{-1, 0, false};  // reaped elsewhere: the status is lost
  }
  s->exited.Raise();
  // Nobody waits on the monitor: a group that cannot be signalled (only a
  // member this user may not kill) is left to end on its own.
  if (s->wait_delay.count() > 0 && !s->closing.WaitFor(s->wait_delay)) SignalGroup(*s, SIGKILL).IgnoreError();
}

void IgnoreSigpipeOnce() {
  // Writing to a pipe whose reader died must be an error, not the end of
  // the daemon. Children get the default action back before exec.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

base::Result<Fd> OpenDevNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return SysError("open /dev/null", errno);
  return Fd(fd);
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal == 0) return base::Sprintf("exit status %d", code);
  const char* descr = ::sigdescr_np(signal);
  std::string name = descr ? descr : base::Sprintf("signal %d", signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

base::Error ExitStatus::Err() const {
  if (Success()) return {};
  return base::Error::New(String());
}

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}

Process::~Process() { Close(); }

base::Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return base::Error::New("exec: no command");
  IgnoreSigpipeOnce();
  // A relative path is relative to the child's folder, where exec finds it.
  const std::string& name = opts.argv[0];
  bool relative_path = name.find('/') != std::string::npos && name.front() != '/';
  auto found = LookPath(relative_path && !opts.dir.empty() ? opts.dir + "/" + name : name);
  if (!found.ok()) return found.error();
  std::string path = relative_path ? name : *found;

  internal::SpawnSpec spec;
  spec.path = path;
  spec.argv = opts.argv;
  if (opts.confinement) {
    spec.argv = opts.confinement->Wrap(path, opts.argv);
    spec.path = spec.argv.front();
    spec.landlock_scopes = opts.confinement->Scoped();
  }
  spec.env = opts.env;
  spec.dir = opts.dir;
  spec.descendants_marker = opts.descendants_marker;

  auto state = std::make_shared<State>();
  state->wait_delay = opts.wait_delay;
  // The child's ends live here until the spawn is done, then close.
  Fd child_ends[3];
  auto setup = [&](int index, Stdio mode, Fd* parent_end) -> base::Error {
    if (mode == Stdio::kInherit) return {};
    if (mode == Stdio::kNull) {
      auto null = OpenDevNull(index == 0 ? O_RDONLY : O_WRONLY);
      if (!null.ok()) return null.error();
      child_ends[index] = std::move(*null);
    } else {
      auto p = MakePipe();
      if (!p.ok()) return p.error();
      child_ends[index] = index == 0 ? std::move(p->read) : std::move(p->write);
      *parent_end = index == 0 ? std::move(p->write) : std::move(p->read);
    }
    spec.stdio[index] = child_ends[index].get();
    return {};
  };
  Stdio in_mode = opts.stdin_data ? Stdio::kPipe : opts.stdin_mode;
  if (base::Error e = setup(0, in_mode, &state->stdin_w)) return e;
  if (base::Error e = setup(1, opts.stdout_mode, &state->stdout_r)) return e;
  if (opts.stderr_to_stdout) spec.stdio[2] = spec.stdio[1] >= 0 ? spec.stdio[1] : STDOUT_FILENO;
  else if (opts.stderr_fd >= 0) spec.stdio[2] = opts.stderr_fd;
  else if (base::Error e = setup(2, opts.stderr_mode, &state->stderr_r)) return e;

  auto pid = internal::Spawn(spec);
  if (!pid.ok()) return pid.error();
  for (auto& fd : child_ends) fd.Close();
  state->pid = *pid;
  try {
    state->monitor = std::thread(Monitor, state);
  } catch (const std::system_error& e) {
    // No task to watch it: the child must not run on unwatched.
    ::kill(-state->pid, SIGKILL);
    int status;
    while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Errorf("start %s: %s", path, e.what());
  }

  auto proc = std::unique_ptr<Process>(new Process(state));
  if (opts.stdin_data) {
    // The writer ends when the data is written or when the child's group,
    // which holds the pipe's reading end, is gone: Close kills it first.
    try {
      state->stdin_writer = std::thread([fd = std::move(state->stdin_w), data = *opts.stdin_data]() mutable {
        // A child that stops reading early is the child's business; Wait
        // reports how it ended.
        fd.WriteAll(data).IgnoreError();
      });
    } catch (const std::system_error& e) {
      return base::Errorf("start %s: %s", path, e.what());  // proc's Close ends the child
    }
  }
  return proc;
}

pid_t Process::pid() const { return state_->pid; }

Fd Process::TakeStdin() { return std::move(state_->stdin_w); }
Fd Process::TakeStdout() { return std::move(state_->stdout_r); }
Fd Process::TakeStderr() { return std::move(state_->stderr_r); }

ExitStatus Process::Wait() {
  state_->exited.Wait();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->status;
}

std::optional<ExitStatus> Process::WaitFor(std::chrono::nanoseconds d) {
  if (!state_->exited.WaitFor(d)) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->status;
}

bool Process::Exited() const { return state_->exited.Raised(); }

base::Error Process::Kill() { return SignalGroup(*state_, SIGKILL); }

base::Error Process::KillTree() {
  {
    // Held so the child cannot be reaped, and its pid reused, meanwhile.
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->reaped && !state_->exited.Raised()) KillDescendants(state_->pid);
  }
  return Kill();
}

base::Error Process::Signal(int sig) { return SignalGroup(*state_, sig); }

void Process::KillOnDone(const base::Context& ctx) {
  std::weak_ptr<State> weak = state_;
  uint64_t id = ctx.OnDone([weak] {
    // Runs as the context ends, with no caller to report to; Wait still
    // reports how the program ended.
    if (auto s = weak.lock()) SignalGroup(*s, SIGKILL).IgnoreError();
  });
  std::lock_guard<std::mutex> lock(state_->mu);
  if (id != 0) state_->kill_hooks.emplace_back(ctx, id);
}

void Process::Close() {
  State& s = *state_;
  std::lock_guard<std::mutex> closing(s.close_mu);
  std::vector<std::pair<base::Context, uint64_t>> hooks;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.reaped) return;
    hooks.swap(s.kill_hooks);
  }
  for (auto& [ctx, id] : hooks) ctx.RemoveOnDone(id);
  // Whatever the program left running in its group ends with the handle; a
  // member that cannot be signalled does not keep the handle open.
  SignalGroup(s, SIGKILL).IgnoreError();
  s.closing.Raise();
  if (s.monitor.joinable()) s.monitor.join();
  if (s.stdin_writer.joinable()) s.stdin_writer.join();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.reaped) {
    int status;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    s.reaped = true;
  }
  s.stdin_w.Close();
  s.stdout_r.Close();
  s.stderr_r.Close();
}

void RunOnForkTask(const std::function<void()>& job) { internal::RunOnSpawnThread(job); }

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace platform
