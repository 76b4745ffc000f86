// One daemon process: started with a fixed argument list and the secrets in
// its environment, its output drained by an RPCClient, its standard error
// in the log file, its pid and port recorded in two files, and ready once
// its MCP bridge listens. The daemon leads a process group of its own and
// is not tied to this process: it outlives the desktop unless Kill stops it.
// A daemon that an earlier desktop left running can be taken back (Adopt):
// watched and stopped the same way, without its pipes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "launcher/rpc_client.h"

namespace launcher {

inline constexpr int kDefaultMCPPort = 27384;
inline constexpr std::chrono::milliseconds kDefaultReadyTimeout{10000};

struct DaemonSpawnOptions {
  std::string BinPath;
  std::string Host;
  std::string Bearer;
  std::string Ticket;
  std::string ServerID;
  std::string ProjectRoot;
  std::string Label;
  std::string WorkspaceAlias;  // empty: Label
  int MCPPort = 0;             // 0: 27384
  std::string LogFile;
  std::string PIDFile;
  std::string PortFile;
  std::string DataDir;  // empty: the folder of LogFile
  std::chrono::milliseconds ReadyTimeout{0};  // 0: 10 s
  std::vector<std::string> ExtraEnv;          // "NAME=value"
};

// The handle of one daemon. A handle for a daemon found running elsewhere
// holds only Port: no process, no exit signal.
class SpawnedCorund {
 public:
  // A port-only handle.
  static std::shared_ptr<SpawnedCorund> PortOnly(int port);
  // A handle for a running daemon that is not this process's child: its
  // end is watched, Kill stops its group; no pipes, no reader. Null when
  // the process is already gone.
  static std::shared_ptr<SpawnedCorund> Adopt(pid_t pid, int port, std::string pid_file, std::string port_file,
                                              std::string log_file);
  ~SpawnedCorund();
  SpawnedCorund(const SpawnedCorund&) = delete;
  SpawnedCorund& operator=(const SpawnedCorund&) = delete;

  pid_t PID = 0;
  int Port = 0;
  std::string BinPath, PIDFile, PortFile, LogFile;
  std::shared_ptr<RPCClient> RPC;

  bool HasProcess() const { return PID > 0; }
  // Raised once, by the waiter, when the process has ended and its handles
  // are closed; null for a port-only handle.
  const base::Signal* Done() const { return HasProcess() ? &done_ : nullptr; }

  // Stops the daemon: the break to its group, up to timeout (5 s when 0 or
  // less) for it to end, then the hard stop. Never fails, so it returns
  // nothing; the pid and port files stay.
  void Kill(std::chrono::milliseconds timeout);

 private:
  friend base::Result<std::shared_ptr<SpawnedCorund>> Spawn(const base::Context&, DaemonSpawnOptions);
  SpawnedCorund() = default;
  void StartWaiter();
  void Wait();
  // Whether the process has ended; a child of this process is reaped.
  bool Ended();

  base::Signal done_;
  bool child_ = false;               // this process started it and reaps it
  std::atomic<bool> stopping_{false};  // Kill ran: its end follows shortly
  std::atomic<bool> leaving_{false};   // the handle is being destroyed
  int pidfd_ = -1;
  int log_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread waiter_;
};

// Starts the daemon and waits until its MCP bridge listens. ctx limits only
// that wait; the daemon itself is not tied to it.
base::Result<std::shared_ptr<SpawnedCorund>> Spawn(const base::Context& ctx, DaemonSpawnOptions opts);

// The 15 arguments after the program (defaults applied).
std::vector<std::string> DaemonArgs(const DaemonSpawnOptions& opts);
// The child's environment: own, then extra, then the three daemon entries,
// a later entry replacing an earlier one of the same name (any case).
std::vector<std::string> DaemonEnv(const std::vector<std::string>& own, const DaemonSpawnOptions& opts);

// Waits until pid's listener serves 127.0.0.1:port: tries of 200 ms, 100 ms
// apart, until timeout. A listener of another program does not count.
base::Error WaitForPortListen(const base::Context& ctx, pid_t pid, const base::Signal& exited, int port,
                              std::chrono::milliseconds timeout);

}  // namespace launcher
