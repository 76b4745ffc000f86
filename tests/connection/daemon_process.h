// Runs the real corund binary as a child process for a test: its own
// temporary home, key folder and data folder, standard error kept in a file.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace conntest {

// The corund binary of this build tree, or "" when it was not built.
std::string CorundBinary();
// The folder that holds it (what the daemon finds as its executable folder).
std::string CorundBinaryDir();

// The resident memory of a process in bytes (VmRSS), 0 when it cannot be read.
size_t ResidentBytes(int pid);

// How the daemon is started: through programs that run it (their absolute
// paths and arguments, in front of the daemon's own command line), with
// its folders handed to another user (uid >= 0) that those programs become,
// and in a folder the test prepared (its peers' sockets already in it; the
// test removes it) instead of a new one.
struct Launch {
  std::vector<std::string> prefix;
  int uid = -1;
  int gid = -1;
  std::string dir;
};

class DaemonProcess {
 public:
  // Starts `corund start --host <host> --ticket <ticket> ...` plus extra args.
  // With stdin_pipe, the test holds the daemon's standard input (as the
  // desktop does) instead of /dev/null.
  DaemonProcess(const std::string& host, const std::string& ticket, std::vector<std::string> extra_args,
                std::map<std::string, std::string> extra_env = {}, bool stdin_pipe = false, Launch launch = {});
  ~DaemonProcess();

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Sends a signal (SIGINT, SIGTERM).
  void Signal(int sig);
  // The exit code once the process has ended within `timeout`, else nullopt.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Everything the daemon wrote to standard error so far.
  std::string Log() const;
  // Waits until the log contains `text`.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout) const;
  size_t CountInLog(const std::string& text) const;
  // Writes to the daemon's standard input (stdin_pipe only).
  bool WriteStdin(const std::string& text);
  // Everything the daemon wrote to standard output so far.
  std::string Stdout() const;
  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool own_dir_ = true;
  std::string log_path_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace conntest
