// The runs of this daemon as a whole: how many are active (mirrored into
// runs.json), how each live run is stopped, the session phase the host is
// told, the invocation contexts that chat tools find by run id, the two round
// stores, the instruction appended to round runs, the watchdog's limits and
// what the chat tools record for each run.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/synchronized.h"
#include "daemon/invocation.h"
#include "daemon/round_stores.h"
#include "daemon/run_state.h"
#include "daemon/unsent_run_closes.h"

namespace chatbridge {
class RunRecords;
}

namespace corund::daemon {

class RunRegistry {
 public:
  RunRegistry();
  ~RunRegistry();
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;

  std::shared_ptr<RunCounter> Counter;  // active runs, mirrored into runs.json
  RunStopRegistry Stops;
  SessionPhase Phase;  // "idle" at start
  std::unique_ptr<InvocationRegistry> Invocations;

  RoundReplyStore RoundReplies;   // participants' answers held until the round ends
  RoundRosterStore RoundRosters;  // each round's roster and addressed agents
  // run.close frames that found no attested connection, sent after the
  // next attestation.
  UnsentRunCloses UnsentCloses;

  // The run watchdog's limits for every run, woken and invoked: the longest
  // time without progress, the longest run, and how often they are checked.
  struct WatchLimits {
    std::chrono::nanoseconds Idle{std::chrono::minutes(15)};
    std::chrono::nanoseconds Max{std::chrono::hours(1)};
    std::chrono::nanoseconds Tick{std::chrono::seconds(10)};
  };
  WatchLimits Limits;

  // What the chat tools record for each run (its tool calls and task cards)
  // and the summariser of their posts; start-up sets it, and without it
  // nothing is recorded.
  std::shared_ptr<chatbridge::RunRecords> ChatRuns;

  // The instruction appended to round runs; set once the round manager's
  // configuration has been read.
  std::string WorkerEmitPrompt() const { return workerEmitPrompt_.Load(); }
  void SetWorkerEmitPrompt(std::string prompt) { workerEmitPrompt_.Store(std::move(prompt)); }

 private:
  base::Synchronized<std::string> workerEmitPrompt_;
};

}  // namespace corund::daemon
