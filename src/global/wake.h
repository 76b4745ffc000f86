// The wake receiver: where every routing decision goes. Start-up hands it to
// the wake frame's handler; wake routing calls it synchronously in the
// frame's own task, once per decision, wake or no wake.
#pragma once

#include "base/error.h"
#include "daemon/daemon.h"

namespace global {

// "wake recipient is not the wake's addressee": a wake decision that names
// another agent than the one the host addressed the frame to.
const base::Error& ErrWakeRecipientMismatch();

// Checks that the decision names the frame's addressee, counts it, logs it
// ("classifier.wake") and appends its evaluation line. Nil for every
// no_wake decision and for a decision without a frame. For a wake it sets
// the run up (runtime, watchdog, session, prompt, invocation context),
// starts it through the gated start and hands it to a run task of its own;
// it never waits for the run. The wake frame's trace id is the run id of
// everything that follows.
base::Error RealWakeFn(corund::daemon::Daemon& d, const corund::daemon::WakeDecision& decision);

// The run engine as the receiver of routing decisions.
class WokenRuns final : public corund::daemon::WakeReceiver {
 public:
  explicit WokenRuns(corund::daemon::Daemon& d) : d_(d) {}
  base::Error Receive(const corund::daemon::WakeDecision& decision) override { return RealWakeFn(d_, decision); }

 private:
  corund::daemon::Daemon& d_;
};

}  // namespace global
