// Child processes that die with their owner: the process layer every agent
// program, the OpenCode serve process and cloudflared are started through.
//
// Each child leads a process group of its own, and everything it starts
// stays in that group. Kill ends the whole group at once (a cancel); Close
// (or dropping the Process) kills whatever is still in the group and reaps
// the child, so nothing an agent left running outlives its run. The child
// also gets SIGKILL if the daemon itself dies.
//
//   ProcessOptions opts;
//   opts.argv = {"claude", "-p", "--output-format", "stream-json"};
//   opts.dir = project_root;
//   opts.env = subprocenv::FromParent();
//   opts.stdin_data = message;            // written, then end of input
//   opts.stdout_mode = Stdio::kPipe;
//   auto proc = Process::Start(opts);     // Result<std::unique_ptr<Process>>
//   (*proc)->KillOnDone(ctx);             // cancel = kill the whole group
//   Fd out = (*proc)->TakeStdout();       // read until end of input ...
//   ExitStatus st = (*proc)->Wait();      // ... then wait
//
// A program that escapes the group on purpose (setsid, a daemonising
// double fork) is out of reach; agent programs do not do that.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/confinement.h"
#include "platform/fd.h"

namespace platform {

enum class Stdio {
  kNull,     // /dev/null
  kPipe,     // a pipe the caller reads or writes
  kInherit,  // the daemon's own stream
};

struct ProcessOptions {
  // argv[0] is a path (a relative one is taken from dir), or a name looked
  // up on the daemon's PATH (LookPath).
  std::vector<std::string> argv;
  // The working folder; empty for the daemon's own.
  std::string dir;
  // The whole environment of the child; nullopt for the daemon's own.
  std::optional<std::vector<std::string>> env;
  // When set, standard input is a pipe that receives these bytes from a
  // task of the process layer and is then closed (stdin_mode is ignored).
  std::optional<std::string> stdin_data;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
  // Standard error goes wherever standard output goes (2>&1).
  bool stderr_to_stdout = false;
  // An open descriptor (a log file) the child gets as standard error in
  // place of stderr_mode; the caller keeps and closes its own copy.
  int stderr_fd = -1;
  // Once the child has exited, whatever is left of its group is killed
  // after this long, so a reader blocked on a pipe a grandchild still holds
  // gets its end of input. Zero: only at Kill or Close.
  std::chrono::milliseconds wait_delay{0};
  // An entry of env (NAME=value, the value unique to this child) that the
  // program passes on to what it starts. When set, a small guard process,
  // a child of the program, waits for the program to end, however it ends
  // (killed with the daemon included), and then kills every process of this
  // user that carries the entry: the commands the program started detached,
  // out of its group and session, go with it.
  std::string descendants_marker;
  // When set, the program runs confined (confinement.h); the wrapper stays
  // in the group, so Kill, Close and KillTree reach everything inside. When
  // the confinement is Scoped, the child restricts itself with Landlock's
  // scopes before it starts the wrapper (and before it forks the guard of
  // descendants_marker, which must share the domain to be told of the
  // program's end).
  std::shared_ptr<const Confinement> confinement;
};

struct ExitStatus {
  int code = 0;         // exit code; 1 after Kill (a cancel); -1 for other signals
  int signal = 0;       // the signal that ended the child, 0 when it exited
  bool killed = false;  // ended by Kill (or by Close before it ended)

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 2", "signal: killed"
  std::string String() const;
  // Nil on success, else an error whose text is String().
  base::Error Err() const;
};

class Process {
 public:
  // Starts the child. Failures read like `exec: "x": executable file not
  // found in $PATH`, "fork/exec /bin/x: permission denied" or
  // "chdir /nope: no such file or directory".
  static base::Result<std::unique_ptr<Process>> Start(const ProcessOptions& opts);

  ~Process();  // Close()
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const;

  // The pipes asked for (invalid Fds otherwise). Take them to read or write
  // from another task; Close of the write end of stdin is end of input.
  Fd TakeStdin();
  Fd TakeStdout();
  Fd TakeStderr();

  // Blocks until the child has exited (its group may live on until Close).
  ExitStatus Wait();
  // Waits at most d; nullopt while the child still runs.
  std::optional<ExitStatus> WaitFor(std::chrono::nanoseconds d);
  bool Exited() const;

  // SIGKILL to the whole group; safe from any task, any number of times,
  // and a no-op once the child has been reaped.
  base::Error Kill();
  // Kill, and SIGKILL to every process descended from the child as well,
  // also those that left its group or session (a program that starts its
  // commands detached). Descendants are found only while the child runs:
  // once it has ended, the ones it left behind belong to init.
  base::Error KillTree();
  // Another signal to the whole group (SIGINT as a break, SIGTERM).
  base::Error Signal(int sig);
  // Kill when ctx ends (the cancel action). Undone by Close.
  void KillOnDone(const base::Context& ctx);

  // Kills whatever is left in the group, waits for the child and reaps it.
  // Safe to call more than once.
  void Close();

  struct State;

 private:
  explicit Process(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// True while a process with this id exists (it may belong to another user).
bool ProcessAlive(pid_t pid);

// Runs job on the one task that forks every child, and waits for it. Code
// that forks by other means (forkpty) and sets a parent-death signal must
// fork inside such a job: the signal follows the thread that forked, and
// any other task may end long before the child should. The job must not
// start a Process itself (it would wait for its own task).
void RunOnForkTask(const std::function<void()>& job);

}  // namespace platform
