// One cloudflared quick tunnel: the child process started for a local port,
// the public URL read from its log, and its end.
//
// cloudflared writes its log (standard error) into a file of its own; Spawn
// scans that file for the quick-tunnel URL for up to 30 seconds. A waiter
// task watches the process for its whole life and reports an end that
// nobody asked for; Stop asks it to end (SIGTERM to its process group) and
// kills the group one second later if it is still there. The child is
// started through the platform's process layer, so it also dies with the
// daemon.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task_group.h"
#include "daemon/daemon.h"
#include "runtimes/agent_launcher.h"

namespace cloudflared {

struct SpawnOptions {
  // Full path of the executable (from Resolve); required.
  std::string BinPath;
  // The file that receives cloudflared's log; empty: a new file named by
  // defaultLogPath.
  std::string LogPath;
  // Called on the waiter task with the exit code (-1 when unknown) when the
  // process ends without Stop having been called.
  std::function<void(int exit_code)> OnUnexpectedExit;
  // Owns the waiter and stop-escalation tasks of the process; required.
  base::TaskGroup* Tasks = nullptr;
  // How long the log is scanned for the public URL.
  std::chrono::milliseconds ScanLimit{30000};
  // Starts the program (runtimes/agent_launcher.h): it comes from a cache
  // the daemon fills, in a folder an agent could once reach, so it runs
  // confined. Null: no sandbox available.
  const runtimes::AgentLauncher* Launcher = nullptr;
};

// A running cloudflared process (what Spawn hands back). Dropping the last
// reference to a process that still runs stops it.
class Tunnel final : public corund::daemon::TunnelProcess {
 public:
  struct State;
  explicit Tunnel(std::shared_ptr<State> state);
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  std::string URL() const override;
  int PID() const override;
  const std::string& LogPath() const;
  // Once: SIGTERM to the group now, SIGKILL a second later from a task of
  // its own unless the process has ended by then. Returns at once.
  void Stop() override;
  bool WaitEnded(std::chrono::nanoseconds limit) override;
  // SIGKILL to the group now (counts as asked for: no unexpected-end report).
  void Kill() override;
  bool Ended() const;
  // Once ended: the exit code; 1 after a kill asked for here, -1 when
  // another signal ended it.
  int ExitCode() const;

 private:
  std::shared_ptr<State> state_;
};
using SpawnResult = Tunnel;

const base::Error& ErrNotInstalled();   // "cloudflared: not installed"
const base::Error& ErrSpawnTimeout();   // "cloudflared: spawn timeout"

// Starts `<BinPath> tunnel --url http://127.0.0.1:<port> --no-autoupdate`
// and waits until its log names the public URL. The context is not
// consulted: the scan limit is the only bound. On a time-out the process is
// stopped and awaited before the error returns.
base::Result<std::shared_ptr<Tunnel>> Spawn(const base::Context& ctx, int64_t port, const SpawnOptions& opts);

// $XDG_RUNTIME_DIR/kelvane-cache/kelvane-expose-<16 hex>.log, else
// ~/.kelvane/cache/kelvane-expose-<16 hex>.log: in the folder of the
// cache, hidden from agents, since the daemon reads the tunnel's address
// from it.
base::Result<std::string> defaultLogPath();
// n random bytes as 2n lower-case hex digits.
base::Result<std::string> shortHex(size_t n);
// Whether a start failure means the executable does not exist.
bool isENOENT(const base::Error& err);

// Finds the quick-tunnel URL in a log read piece by piece: a URL split
// across two reads is still found, since the unfinished last line of a read
// is kept for the next.
class URLScanner {
 public:
  // The first URL in what has been fed so far, once one is complete.
  std::optional<std::string> Feed(std::string_view bytes);

 private:
  std::string carry_;
};

}  // namespace cloudflared
