/*
 * Implements SyncBarrier::Wait by polling the host's emit count for the round until it reaches the
 * host's expected count. It sleeps PollIntervalMs between polls, under a context bounded by the
 * configured time-out.
 */
#include "manager/barrier.h"

#include <chrono>

namespace manager {

base::Error SyncBarrier::Wait(const base::Context& parent, BarrierHost* host) const {
  if (!host) return base::Error::New("manager.SyncBarrier.Wait: nil receiver or host");
  base::Context ctx = parent;
  base::CancelFunc cancel = [] {};
  if (TimeoutSeconds >= 0) {
    auto timeout = std::chrono::seconds(TimeoutSeconds == 0 ? 60 : TimeoutSeconds);
    std::tie(ctx, cancel) = base::WithTimeout(parent, timeout);
  }
  struct Release {
    base::CancelFunc& fn;
    // The destructor runs cancel on every return path, early ones included, so the derived context
    // is always released.
    ~Release() { fn(); }
  } release{cancel};

  const int expected = host->EmitCountExpected(RoundID);
  if (expected == 0) return {};
  const auto poll = std::chrono::milliseconds(PollIntervalMs <= 0 ? 1000 : PollIntervalMs);
  while (host->EmitCount(RoundID) < expected) {
    if (ctx.IsDone()) return ctx.Err();
    // The host's own wait is a hook; what it returns does not change the poll.
    host->Wait(ctx).IgnoreError();
    if (ctx.WaitFor(poll)) return ctx.Err();
  }
  return {};
}

}  // namespace manager
