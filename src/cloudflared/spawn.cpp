// The cloudflared child process: start, URL scan, waiter, stop.
#include "cloudflared/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/sync.h"
#include "cloudflared/resolve.h"
#include "cloudflared/settings.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "subprocenv/subprocenv.h"

namespace cloudflared {

namespace {

constexpr auto kStopGrace = std::chrono::seconds(1);
constexpr auto kOpenRetry = std::chrono::milliseconds(100);
constexpr auto kNoDataPause = std::chrono::milliseconds(200);
constexpr size_t kScanBuffer = 64 * 1024;
// A log line longer than this is no URL line; only its end is kept.
constexpr size_t kCarryLimit = 64 * 1024;

}  // namespace

struct Tunnel::State {
  runtimes::AgentStart start;  // its folder lasts as long as the process
  std::unique_ptr<platform::Process> proc;
  platform::Fd log;  // the daemon's handle of the log; closed when the process has ended
  base::TaskGroup* tasks = nullptr;
  std::function<void(int)> on_unexpected_exit;
  std::string url;
  std::string log_path;
  int pid = 0;

  std::mutex mu;  // guards stopped and exited
  bool stopped = false;
  bool exited = false;
  int exit_code = -1;
  base::Signal ended;
};

const base::Error& ErrNotInstalled() {
  static const base::Error err = base::Error::New("cloudflared: not installed");
  return err;
}

const base::Error& ErrSpawnTimeout() {
  static const base::Error err = base::Error::New("cloudflared: spawn timeout");
  return err;
}

Tunnel::Tunnel(std::shared_ptr<State> state) : state_(std::move(state)) {}

Tunnel::~Tunnel() {
  // Nobody can stop a process whose handle is gone: it is stopped here
  // (at once when it was stopped before: its escalation is under way).
  if (!Ended()) Stop();
}

std::string Tunnel::URL() const { return state_->url; }
int Tunnel::PID() const { return state_->pid; }
const std::string& Tunnel::LogPath() const { return state_->log_path; }

bool Tunnel::Ended() const { return state_->ended.Raised(); }

int Tunnel::ExitCode() const {
  std::lock_guard lock(state_->mu);
  return state_->exit_code;
}

void Tunnel::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  // A group that is already gone refuses the signal; the kill below
  // finds nothing to do either.
  state_->proc->Signal(SIGTERM).IgnoreError();
  std::shared_ptr<State> s = state_;
  const bool escalating = s->tasks->Spawn("cloudflared stop", [s] {
    if (s->ended.WaitFor(kStopGrace)) return;
    std::lock_guard lock(s->mu);
    if (s->stopped && !s->exited) s->proc->Kill().IgnoreError();
  });
  // No task can wait the second any more (the daemon is going down): the
  // group is killed now rather than left running.
  if (!escalating) state_->proc->Kill().IgnoreError();
}

bool Tunnel::WaitEnded(std::chrono::nanoseconds limit) { return state_->ended.WaitFor(limit); }

void Tunnel::Kill() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  if (!state_->exited) state_->proc->Kill().IgnoreError();
}

std::optional<std::string> URLScanner::Feed(std::string_view bytes) {
  carry_.append(bytes);
  re2::StringPiece match;
  auto pattern = QuickTunnelURLPattern();
  if (re2::RE2::PartialMatch(carry_, *pattern, &match))
    return std::string(base::TrimSpace(std::string_view(match.data(), match.size())));
  // Only the unfinished last line can still become part of a URL.
  if (size_t nl = carry_.rfind('\n'); nl != std::string::npos) carry_.erase(0, nl + 1);
  if (carry_.size() > kCarryLimit) carry_.erase(0, carry_.size() - kCarryLimit);
  return std::nullopt;
}

base::Result<std::string> shortHex(size_t n) {
  std::string bytes = base::RandomBytes(n);
  if (bytes.size() != n) return base::Error::New("getrandom failed");
  return base::HexEncode(bytes);
}

base::Result<std::string> defaultLogPath() {
  auto hex = shortHex(8);
  if (!hex.ok()) return hex.error();
  const std::string name = "kelvane-expose-" + *hex + ".log";
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::string(run) + "/kelvane-cache/" + name;
  std::string home = base::HomeDir();
  if (home.empty()) return base::Error::New("user home folder unknown");
  return home + "/.kelvane/cache/" + name;
}

bool isENOENT(const base::Error& err) {
  if (!err) return false;
  if (err.Is(base::ErrNotExist())) return true;
  return err.Message().find("no such file") != std::string::npos;
}

base::Result<std::shared_ptr<Tunnel>> Spawn(const base::Context&, int64_t port, const SpawnOptions& opts) {
  if (port < 1 || port > 65535) return base::Errorf("cloudflared: invalid port %d", port);
  if (opts.BinPath.empty()) return base::Error::New("cloudflared: BinPath is required (use Resolve() to fetch one)");
  if (!opts.Tasks) return base::Error::New("cloudflared: no task group to own the process");
  std::string log_path = opts.LogPath;
  if (log_path.empty()) {
    auto p = defaultLogPath();
    if (!p.ok()) return p.error();
    log_path = *p;
  }
  const std::string log_dir = base::DirName(log_path);
  if (base::Error err = base::MkdirAll(log_dir, base::kPrivateDir))
    return base::Errorf("cloudflared: log dir %s: %w", log_dir, err);
  platform::Fd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log.valid()) return base::Errorf("cloudflared: open log %s: %w", log_path, base::ErrnoError("open", log_path, errno));

  auto start = runtimes::BeginStart(opts.Launcher, runtimes::StartKind::kCloudflared);
  if (!start.ok()) return base::Errorf("cloudflared: start: %w", start.error());
  platform::ProcessOptions po;
  po.argv = {opts.BinPath, "tunnel", "--url", base::Sprintf("http://127.0.0.1:%d", port), "--no-autoupdate"};
  po.dir = start->dir();
  po.env = start->env;
  // The cache is hidden from confined programs, this one too: it sees its
  // own program file there, read-only, and nothing else of the cache.
  if (auto cache = cacheRoot(); start->confinement && cache.ok()) {
    const std::string cache_dir = base::DirName(*cache);
    if (base::HasPrefix(opts.BinPath, cache_dir + "/"))
      start->confinement = start->confinement->ShowingOnly(base::DirName(opts.BinPath), {opts.BinPath});
  }
  start->Apply(po);
  po.stdin_mode = platform::Stdio::kNull;
  po.stdout_mode = platform::Stdio::kNull;
  po.stderr_fd = log.get();
  auto proc = platform::Process::Start(po);
  if (!proc.ok()) {
    log.Close();
    if (isENOENT(proc.error())) return ErrNotInstalled();
    return base::Errorf("cloudflared: start: %w", proc.error());
  }

  auto state = std::make_shared<Tunnel::State>();
  state->start = std::move(*start);
  state->proc = std::move(*proc);
  state->log = std::move(log);
  state->tasks = opts.Tasks;
  state->on_unexpected_exit = opts.OnUnexpectedExit;
  state->log_path = log_path;
  state->pid = state->proc->pid();
  const bool watched = opts.Tasks->Spawn("cloudflared waiter", [s = state] {
    platform::ExitStatus status = s->proc->Wait();
    s->log.Close();
    bool stopped;
    {
      std::lock_guard lock(s->mu);
      s->exited = true;
      s->exit_code = status.code;
      stopped = s->stopped;
    }
    s->ended.Raise();
    if (!stopped && s->on_unexpected_exit) s->on_unexpected_exit(status.code);
  });
  if (!watched) return base::Errorf("cloudflared: start: %w", base::Error::New("the daemon is shutting down"));
  auto tunnel = std::make_shared<Tunnel>(state);

  URLScanner scanner;
  std::string buf(kScanBuffer, '\0');
  off_t offset = 0;
  const auto deadline = std::chrono::steady_clock::now() + opts.ScanLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    platform::Fd reader(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!reader.valid()) {
      std::this_thread::sleep_for(kOpenRetry);
      continue;
    }
    ssize_t n = ::pread(reader.get(), buf.data(), buf.size(), offset);
    reader.Close();
    if (n <= 0) {
      std::this_thread::sleep_for(kNoDataPause);
      continue;
    }
    offset += n;
    if (auto url = scanner.Feed(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      state->url = *url;
      return tunnel;
    }
  }
  // The process must not outlive the failure.
  tunnel->Stop();
  if (!tunnel->WaitEnded(kStopGrace * 5)) {
    tunnel->Kill();
    tunnel->WaitEnded(kStopGrace * 5);
  }
  return ErrSpawnTimeout();
}

}  // namespace cloudflared
