#include "launcher/daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "launcher/process_checks.h"

extern char** environ;

namespace launcher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStopPoll = 50ms;
constexpr auto kAfterHardStop = 100ms;
constexpr auto kFailedSpawnStop = 2000ms;
constexpr auto kDialLimit = 200ms;
constexpr auto kDialPause = 100ms;

void CloseOwned(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string EnvName(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// A TCP connection to 127.0.0.1:port within limit, closed at once.
bool Dial(int port, std::chrono::milliseconds limit) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(s);
  return ok;
}

}  // namespace

std::vector<std::string> DaemonArgs(const DaemonSpawnOptions& o) {
  return {"start",         "--host",         o.Host,
          "--server",      o.ServerID,       "--project-root",
          o.ProjectRoot,   "--label",        o.Label,
          "--workspace-alias", o.WorkspaceAlias.empty() ? o.Label : o.WorkspaceAlias,
          "--mcp-port",    std::to_string(o.MCPPort == 0 ? kDefaultMCPPort : o.MCPPort),
          "--log-file",    o.LogFile};
}

std::vector<std::string> DaemonEnv(const std::vector<std::string>& own, const DaemonSpawnOptions& o) {
  std::vector<std::string> out;
  auto add = [&](std::string entry) {
    std::string name = EnvName(entry);
    std::erase_if(out, [&](const std::string& e) { return base::EqualFold(EnvName(e), name); });
    out.push_back(std::move(entry));
  };
  for (const auto& e : own) add(e);
  for (const auto& e : o.ExtraEnv) add(e);
  add("CORUND_BEARER=" + o.Bearer);
  add("CORUND_TICKET=" + o.Ticket);
  add("CORUND_DATA_DIR=" + (o.DataDir.empty() ? base::DirName(o.LogFile) : o.DataDir));
  return out;
}

base::Error WaitForPortListen(const base::Context& ctx, pid_t pid, const base::Signal& exited, int port,
                              std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string addr = base::Sprintf("127.0.0.1:%d", port);
  for (;;) {
    if (exited.Raised()) return base::Error::New("corund exited before binding port");
    if (ctx.IsDone()) return ctx.Err();
    // Every daemon uses the same default port: a listener of another
    // program there must not pass for ours.
    if (ListenerOwnedBy(pid, static_cast<uint16_t>(port)) && Dial(port, kDialLimit)) return {};
    if (Clock::now() >= deadline)
      return base::Errorf("timed out after %s waiting for %s to listen", base::FormatDuration(timeout), addr);
    ctx.WaitFor(kDialPause);
  }
}

std::shared_ptr<SpawnedCorund> SpawnedCorund::PortOnly(int port) {
  std::shared_ptr<SpawnedCorund> h(new SpawnedCorund());
  h->Port = port;
  return h;
}

std::shared_ptr<SpawnedCorund> SpawnedCorund::Adopt(pid_t pid, int port, std::string pid_file, std::string port_file,
                                                    std::string log_file) {
  if (!IsPIDAlive(pid)) return nullptr;
  std::shared_ptr<SpawnedCorund> h(new SpawnedCorund());
  h->PID = pid;
  h->Port = port;
  h->PIDFile = std::move(pid_file);
  h->PortFile = std::move(port_file);
  h->LogFile = std::move(log_file);
  h->StartWaiter();
  return h;
}

SpawnedCorund::~SpawnedCorund() {
  // Stops watching, not the daemon: it may outlive this handle. A daemon
  // that Kill ended is reaped first.
  leaving_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (waiter_.joinable()) waiter_.join();
  CloseOwned(log_fd_);
  CloseOwned(pidfd_);
  CloseOwned(wake_[0]);
  CloseOwned(wake_[1]);
}

void SpawnedCorund::StartWaiter() {
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, PID, 0));
  if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  waiter_ = std::thread([this] { Wait(); });
}

bool SpawnedCorund::Ended() {
  if (!child_) {
    // Init collects a daemon this process did not start.
    pollfd p{pidfd_, POLLIN, 0};
    return pidfd_ >= 0 ? ::poll(&p, 1, 0) == 1 : !IsPIDAlive(PID);
  }
  siginfo_t info{};
  int rc;
  do rc = ::waitid(P_PID, static_cast<id_t>(PID), &info, WEXITED | WNOHANG);
  while (rc != 0 && errno == EINTR);
  return (rc == 0 && info.si_pid == PID) || (rc != 0 && errno == ECHILD);
}

void SpawnedCorund::Wait() {
  // The pidfd turns readable when the process ends; without one (an old
  // kernel) the process is looked at every poll.
  int limit = pidfd_ >= 0 && wake_[0] >= 0 ? -1 : static_cast<int>(kStopPoll.count());
  for (;;) {
    pollfd p[2] = {{pidfd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(p, 2, limit);
    if (Ended()) break;
    if (!leaving_) continue;
    // The handle is going away. A daemon that Kill stopped ends within
    // moments: it is reaped rather than left a zombie for the desktop's life.
    if (!stopping_) return;
    auto deadline = Clock::now() + kFailedSpawnStop;
    while (!Ended()) {
      if (Clock::now() >= deadline) return;
      pollfd pid_only{pidfd_, POLLIN, 0};
      ::poll(&pid_only, 1, static_cast<int>(kStopPoll.count()));
    }
    break;
  }
  CloseOwned(log_fd_);
  if (RPC) RPC->Close();
  done_.Raise();
}

void SpawnedCorund::Kill(std::chrono::milliseconds timeout) {
  if (!HasProcess()) return;
  stopping_ = true;
  if (!done_.Raised()) {
    if (SignalTree(PID)) {
      auto deadline = Clock::now() + (timeout <= 0ms ? 5000ms : timeout);
      while (Clock::now() < deadline && IsPIDAlive(PID)) std::this_thread::sleep_for(kStopPoll);
    }
    if (IsPIDAlive(PID)) {
      KillTree(PID);
      std::this_thread::sleep_for(kAfterHardStop);
    }
  }
  if (RPC) RPC->Close();
}

base::Result<std::shared_ptr<SpawnedCorund>> Spawn(const base::Context& ctx, DaemonSpawnOptions opts) {
  if (opts.MCPPort == 0) opts.MCPPort = kDefaultMCPPort;
  if (opts.ReadyTimeout <= 0ms) opts.ReadyTimeout = kDefaultReadyTimeout;
  if (opts.WorkspaceAlias.empty()) opts.WorkspaceAlias = opts.Label;

  for (const std::string& dir : {base::DirName(opts.PIDFile), base::DirName(opts.LogFile)})
    if (base::Error err = base::MkdirAll(dir, 0755)) return base::Errorf("mkdir %s: %w", dir, err);
  int created = ::open(opts.LogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (created < 0)
    return base::Errorf("create log file %s: %w", opts.LogFile, base::ErrnoError("open", opts.LogFile, errno));
  ::close(created);

  std::vector<std::string> args = DaemonArgs(opts);
  args.insert(args.begin(), opts.BinPath);
  std::vector<std::string> own;
  for (char** e = environ; e && *e; ++e) own.emplace_back(*e);
  std::vector<std::string> env = DaemonEnv(own, opts);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Errorf("create stdin pipe: %w", base::ErrnoError("pipe", "", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::Errorf("create stdout pipe: %w", base::ErrnoError("pipe", "", e));
  }
  int log_fd = ::open(opts.LogFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return base::Errorf("open log file: %w", base::ErrnoError("open", opts.LogFile, e));
  }

  std::shared_ptr<SpawnedCorund> h(new SpawnedCorund());
  h->Port = opts.MCPPort;
  h->BinPath = opts.BinPath;
  h->PIDFile = opts.PIDFile;
  h->PortFile = opts.PortFile;
  h->LogFile = opts.LogFile;
  h->log_fd_ = log_fd;
  h->RPC = RPCClient::New(in[1], out[0]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  // Nothing else of the desktop's: a descriptor it holds without
  // close-on-exec (a listening socket, a file of a library's) would otherwise
  // live on in the daemon, keep its port or file open after the desktop ends
  // and pass for the daemon's own listener.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, led by the daemon: the break and the hard stop
  // reach its children too, and a signal to the desktop's group does not
  // reach it.
  // It also starts with no signal blocked and the default actions, whatever
  // the desktop's signal handling set for itself, so that the break reaches it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opts.BinPath.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The daemon's ends live on in the daemon only, so that its end of
  // output reaches the reader.
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    h->RPC->Close();
    return base::Errorf("start corund: %w", base::ErrnoError("fork/exec", opts.BinPath, rc));
  }
  h->PID = pid;
  h->child_ = true;
  h->StartWaiter();

  if (base::Error err = base::WriteFileAtomic(opts.PortFile, std::to_string(opts.MCPPort), 0644)) {
    h->Kill(kFailedSpawnStop);
    return base::Errorf("write port file: %w", err);
  }
  if (base::Error err = base::WriteFileAtomic(opts.PIDFile, std::to_string(pid), 0644)) {
    h->Kill(kFailedSpawnStop);
    return base::Errorf("write pid file: %w", err);
  }
  if (base::Error err = WaitForPortListen(ctx, pid, h->done_, opts.MCPPort, opts.ReadyTimeout)) {
    h->Kill(kFailedSpawnStop);
    return err;
  }
  return h;
}

}  // namespace launcher
