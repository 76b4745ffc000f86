// The git command runner of one dashboard request: every git command of
// the request runs through it with the same fixed configuration prefix and
// environment, its own time-out, and one log entry that travels back to the
// dashboard. A failed command is a GitError value, never an exception.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

namespace gitops {

// The default time-out of one command, and the one of commands that talk
// to a remote (and of commit, whose hooks may be slow).
inline constexpr std::chrono::seconds kDefaultTimeout{30};
inline constexpr std::chrono::seconds kRemoteTimeout{110};
// The most standard output one command may write: a patch or listing
// larger than this is not sent to the dashboard.
inline constexpr size_t kMaxOutput = 64u << 20;

struct RunOpts {
  std::optional<std::string> stdin_data;  // the process's standard input when set
  bool read = false;                      // the command only reads the repository
  bool sequencer = false;                 // the command may start an editor
  std::chrono::milliseconds timeout{0};   // zero: kDefaultTimeout
  // Standard output kept at most (zero: kMaxOutput). More fails the
  // command, which is killed, unless cut_output asks for the start only.
  size_t max_output = 0;
  bool cut_output = false;
};

struct LogEntry {
  std::vector<std::string> Args;  // "git" and the command's own arguments
  int64_t Code = 0;               // -1 when git did not start
  int64_t Ms = 0;
  std::string Stderr;
  std::string Started;  // UTC, RFC 3339, whole seconds
  bool Canceled = false;

  static constexpr std::string_view kJsonName = "LogEntry";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("args", &LogEntry::Args),         F("code", &LogEntry::Code),
                      F("ms", &LogEntry::Ms),             F("stderr", &LogEntry::Stderr, kOmitEmpty),
                      F("started", &LogEntry::Started),   F("canceled", &LogEntry::Canceled, kOmitEmpty)};
  }
};

// What a failed command leaves, carried by its error (Error::As<GitError>).
struct GitError {
  std::vector<std::string> Args;  // without "git" and the prefix
  int64_t Code = 0;
  std::string Stderr;
  // Stderr, else "git <args> failed (exit <code>)".
  std::string Text() const;
};

// "invalid argument": every refused argument wraps it.
const base::Error& ErrBadArgument();
// "invalid argument: <message>", wrapping ErrBadArgument.
template <class... A>
base::Error badArg(std::string_view format, const A&... args) {
  return base::Errorf("%w: %s", ErrBadArgument(), base::Sprintf(format, args...));
}

// The options of a command that talks to a remote (or runs commit hooks):
// the long time-out, and an editor that accepts its text when sequencer.
inline RunOpts remoteOpts(bool sequencer = false) {
  RunOpts o;
  o.timeout = kRemoteTimeout;
  o.sequencer = sequencer;
  return o;
}

// The environment of one git process: the daemon's, without the names
// that carry its session or credentials and those that would point git
// elsewhere than the project's repository, then the runner's own entries
// (each replacing an inherited one of the same name).
std::vector<std::string> gitEnv(const RunOpts& opts);

struct RunOutput {
  std::string out;   // standard output, also of a failed command
  base::Error err;   // nil, or an error carrying a GitError
};

class Runner {
 public:
  explicit Runner(std::string root) : root_(std::move(root)) {}

  // Runs git with args after the fixed prefix, in the project root.
  RunOutput run(const base::Context& ctx, const std::vector<std::string>& args, const RunOpts& opts = {});
  // run with read set and the default time-out; standard output without
  // its trailing line ends.
  RunOutput out(const base::Context& ctx, const std::vector<std::string>& args);

  const std::string& root() const { return root_; }
  const std::vector<LogEntry>& cmds() const { return cmds_; }
  std::vector<LogEntry> TakeLog() { return std::move(cmds_); }

 private:
  std::string root_;
  std::vector<LogEntry> cmds_;
};

}  // namespace gitops
