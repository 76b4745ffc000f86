// The round barrier: blocks an emit task until the round's current
// generation has all its expected worker emits, or until a time-out.
// Several emit tasks may wait on one round at once; each polls the host,
// whose counts are guarded by the host's own lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace manager {

// What the barrier polls: the round supervisor.
class BarrierHost {
 public:
  virtual ~BarrierHost() = default;
  // Emits received for the round's current generation.
  virtual int EmitCount(int64_t round_id) = 0;
  // Emits expected for it; 0 when no count is known.
  virtual int EmitCountExpected(int64_t round_id) = 0;
  // Called once per poll; its result is not used.
  virtual base::Error Wait(const base::Context& ctx) = 0;
};

struct SyncBarrier {
  std::string ChannelID;
  int64_t RoundID = 0;
  int ExpectedEmits = 0;
  int TimeoutSeconds = 0;  // below 0: no limit; 0: 60 s
  int PollIntervalMs = 0;  // zero or below: 1 s

  // Returns once the host counts the expected emits (at once when it
  // expects none), or with the context's error when the time-out or the
  // caller's context ends first.
  base::Error Wait(const base::Context& ctx, BarrierHost* host) const;
};

}  // namespace manager
