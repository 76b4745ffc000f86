// The routine tools' own steps: the delivery place, the zone a routine
// already has on the host, the bodies of create and update, what is added
// to the host's answer, and the clock the first runs are counted from.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/time.h"
#include "chatbridge/tool_table.h"

namespace chatbridge {

// Replaces the clock that create and update bodies read once each (tests);
// nullptr restores the system clock.
void SetRoutineClock(std::function<base::Time()> clock);

// Where each run's result goes: {to, channel, thread} or none; without a
// value, the run's thread when defaulting to it.
base::Result<std::optional<Value>> routineDeliver(const Value* deliver, const InvocationContext* inv,
                                                  bool default_to_thread);
// The zone of the routine's stored rule on the host; empty on any failure.
std::string storedRoutineZone(const Daemon* d, const Value& args, const InvocationContext* inv);

base::Result<Value> buildCreateRoutineBody(const Daemon* d, const Value& args, const InvocationContext* inv);
base::Result<Value> buildUpdateRoutineBody(const Daemon* d, const Value& args, const InvocationContext* inv);

// The host's answer with a one-line summary and, when the call named a
// schedule or a zone, a note saying which zone the times are in.
Value postProcessRoutine(const Daemon* d, const InvocationContext* inv, const Value& args, const std::optional<Value>& reply,
                         bool is_update);

}  // namespace chatbridge
