// Supervise: stays with a daemon this desktop spawned for the rest of the
// connection, restarts it when it exits and stops it when the connection
// is cancelled, reporting each step to the caller.
//
// Restarts follow an exit at once, except when the daemon keeps dying: from
// the fourth exit within a minute a cancellable pause comes first, 1 s and
// doubling up to 30 s, so that a daemon that exits at start-up does not
// spawn and mint tickets in a tight loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "launcher/start.h"

namespace launcher {

struct SuperviseEvent {
  std::string Kind;                   // "exited", "respawned", "failed" or "stopped"
  std::optional<StartResult> Result;  // with "respawned"
  base::Error Err;                    // with "failed"
};

using FreshBearerFunc = std::function<base::Result<std::string>(const base::Context&)>;
using SuperviseEventFunc = std::function<void(const SuperviseEvent&)>;

// What the supervisor calls, replaceable for tests.
struct SuperviseDeps {
  StartFunc start;
  // Waits d unless ctx ends first; false when ctx ended.
  std::function<bool(const base::Context&, std::chrono::milliseconds)> pause;
  std::function<std::chrono::steady_clock::time_point()> now;
};
// The real start through launcher, real time.
SuperviseDeps DefaultSuperviseDeps(const Launcher& launcher);

inline constexpr int kImmediateRestarts = 3;
inline constexpr std::chrono::seconds kRestartWindow{60};
inline constexpr std::chrono::milliseconds kFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxBackoff{30000};

// Returns none after a stop or when there is nothing to supervise (no
// result, or a handle without an exit signal); "respawn corund: %w" after a
// failed restart. fresh_bearer and on_event may be empty.
base::Error Supervise(const base::Context& ctx, std::optional<StartResult> first, const FreshBearerFunc& fresh_bearer,
                      const SuperviseEventFunc& on_event, StartOptions opts, const SuperviseDeps& deps);

}  // namespace launcher
