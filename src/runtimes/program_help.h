// The "--help" text of the agent programs, from which the runtimes learn
// which optional flags the installed version knows. One object is shared by
// every runtime of the daemon (the registry holds it), so a program is
// asked once, not once a run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "runtimes/agent_launcher.h"

namespace runtimes {

// How long one "--help" probe may take.
constexpr std::chrono::seconds kHelpProbeTimeout{15};

class ProgramHelp {
 public:
  // One probe of a program: its help text and whether the probe succeeded.
  using Probe = std::function<std::pair<std::string, bool>(const std::string& program)>;

  struct Options {
    // A failed or timed-out probe is not kept for good: it is tried again
    // once this has passed, so one bad start does not strip every optional
    // flag until the daemon restarts.
    std::chrono::milliseconds RetryAfter{60000};
    // Empty: run "program --help" (standard output and error together, at
    // most kHelpProbeTimeout).
    Probe probe;
    // The default probe starts the program through it, as its runs are
    // started; null: no sandbox available.
    std::shared_ptr<const AgentLauncher> launcher;
  };

  ProgramHelp();
  explicit ProgramHelp(Options opts);
  ProgramHelp(const ProgramHelp&) = delete;
  ProgramHelp& operator=(const ProgramHelp&) = delete;

  // The program's help text, probed on first use and cached per path.
  std::string Text(const std::string& program);
  // Whether the help text holds flag.
  bool Has(const std::string& program, const std::string& flag);
  // True the first time it is asked about key, false ever after: for
  // warnings that are worth one log line per program, not one per run.
  bool FirstNotice(const std::string& key);

 private:
  struct Entry {
    std::string text;
    bool ok = false;
    std::chrono::steady_clock::time_point at;
  };
  bool Fresh(const Entry& e) const;

  const Options opts_;
  std::mutex mu_;
  std::map<std::string, Entry> cache_;
  // One probe per program at a time: the others wait for its result.
  std::map<std::string, std::shared_ptr<std::mutex>> probe_locks_;
  std::set<std::string> noticed_;
};

// Runs "program --help" (the default probe).
std::pair<std::string, bool> ProbeProgramHelp(const std::string& program, const AgentLauncher* launcher = nullptr);

}  // namespace runtimes
