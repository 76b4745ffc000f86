// The runs of this daemon as a whole: how many are active (mirrored into
// runs.json), how each live run is stopped, the session phase the host is
// told, the invocation contexts that chat tools find by run id, the two round
// stores, and the instruction appended to round runs.
#pragma once

#include <memory>
#include <string>

#include "base/synchronized.h"
#include "daemon/invocation.h"
#include "daemon/round_stores.h"
#include "daemon/run_state.h"
#include "daemon/unsent_run_closes.h"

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

  // The instruction appended to round runs; set once the round manager's
  // configuration has been read.
  std::string WorkerEmitPrompt() const { return workerEmitPrompt_.Load(); }
  void SetWorkerEmitPrompt(std::string prompt) { workerEmitPrompt_.Store(std::move(prompt)); }

 private:
  base::Synchronized<std::string> workerEmitPrompt_;
};

}  // namespace corund::daemon
