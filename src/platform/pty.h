// Shells on a pseudo-terminal: the dashboard's terminals run through this.
//
// Start opens a pseudo-terminal pair, forks a guard on the process layer's
// fork task, and the guard runs the shell as the leader of a new session
// whose controlling terminal is the pair's slave side. The guard holds every
// process the shell starts, also those that leave its group and session
// (setsid, nohup, a double fork), and ends them all when the shell ends, at
// Kill or Close, and when the daemon dies, however it dies
// (platform/pty_guard.h). The caller gets a Process: the master side as a
// byte stream in both directions, a size that can be changed, an exit code
// to wait for, and kill and close operations.
//
//   pty::Options opts;                    // the default shell, 80x24
//   opts.Dir = project_root;
//   auto proc = pty::Start(opts);         // Result<std::shared_ptr<Process>>
//   (*proc)->Write("ls\n");
//   n = (*proc)->Read(buf, sizeof buf);   // zero at the end of the stream
//   (*proc)->Close();                     // kill, then close the terminal
//   int code = *(*proc)->Wait();          // one after Kill or Close
//
// One task reads while another writes and others resize, kill or close.
// Once the shell has ended, whatever it left running is killed (the
// terminal closes with its shell), so the stream reaches its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform::pty {

struct Options {
  // The program to run; empty for DefaultShell.
  std::string Shell;
  // The arguments after the program; nullopt for DefaultArgs(Shell). An
  // empty list means no arguments.
  std::optional<std::vector<std::string>> Args;
  // The working folder; empty for the daemon's own.
  std::string Dir;
  // The shell's whole environment as NAME=value entries; nullopt (or an
  // empty list, as on the system this was designed for) for the daemon's.
  std::optional<std::vector<std::string>> Env;
  uint16_t Cols = 0;  // 0: 80
  uint16_t Rows = 0;  // 0: 24
};

// A started shell.
class Process {
 public:
  virtual ~Process() = default;

  // Up to n bytes of the terminal's output; 0 at the end of the stream
  // (the session has ended, or Close has closed the output).
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // All of data as keyboard input; fails once Close has closed the input.
  virtual base::Error Write(std::string_view data) = 0;
  // The terminal's size, each side cut to 32,767; does nothing once the
  // terminal is closed.
  virtual base::Error Resize(uint16_t cols, uint16_t rows) = 0;
  // Blocks until the shell has ended: its exit code (1 after Kill, 128 plus
  // the signal when something else killed it). Any number of callers.
  virtual base::Result<int> Wait() = 0;
  // Ends the shell and every process it started; does nothing once they
  // have ended.
  virtual base::Error Kill() = 0;
  // Kill, close the input at once, and close the terminal and its output
  // once the shell has ended or after 5 s. Later calls do nothing.
  virtual base::Error Close() = 0;
  virtual int Pid() const = 0;
};

// How the shell search reads the environment (PATH, SHELL).
using EnvLookup = std::function<std::string(std::string_view name)>;

// Fills the defaults of opts and starts the shell. Failures read
// "pty: no shell found", "pty: openpty: %w", "pty: start %s: %w" or
// "pty: environment entry contains NUL: %q" and leave nothing behind.
base::Result<std::shared_ptr<Process>> Start(Options opts);
// The same with the environment read through lookup.
base::Result<std::shared_ptr<Process>> Start(Options opts, const EnvLookup& lookup);

// pwsh on PATH, else $SHELL when it names an executable, else sh on PATH;
// "pty: no shell found" when none is there.
base::Result<std::string> DefaultShell();
base::Result<std::string> DefaultShell(const EnvLookup& lookup);

// "-l" for sh, ksh, zsh, fish, bash and dash; "-NoLogo" for pwsh and
// powershell; nothing for any other program. Only the base name counts,
// lower-cased and without a final ".exe".
std::vector<std::string> DefaultArgs(std::string_view shell);

}  // namespace platform::pty
