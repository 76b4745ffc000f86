// Run bookkeeping of the hub: stop functions by run id, the active-run
// counter mirrored into runs.json, and the session phase (the hub's
// operations over them, run.close included, are in run_state_hub.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace corund::daemon {

// Stop functions of live runs by run id, through which agent.run_cancel
// stops a run. A later registration for the same id replaces the earlier.
class RunStopRegistry {
 public:
  // Returns the unregister function; it removes this registration only, so
  // an unregister that comes after a re-registration leaves the new one.
  std::function<void()> Register(const std::string& run_id, std::function<void()> stop);
  // Takes the run's stop function and calls it (outside the lock); true when
  // there was one.
  bool Stop(const std::string& run_id);
  // The daemon is shutting down: stops every live run as Stop does, and
  // every run that registers from now on as it registers. Returns how many
  // runs were live.
  size_t StopAll();

 private:
  struct Entry {
    uint64_t token = 0;
    std::function<void()> stop;
  };
  std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<std::string, Entry> m_;
  bool stopping_ = false;
};

// The content of runs.json, which the desktop's updater reads to see whether
// the daemon is idle.
struct RunsFile {
  int64_t Active = 0;
  base::Time UpdatedAt;  // UTC
  static constexpr std::string_view kJsonName = "RunsFile";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("active", &RunsFile::Active), F("updatedAt", &RunsFile::UpdatedAt)};
  }
};

inline constexpr std::string_view kRunsFileName = "runs.json";

// The count of active runs, mirrored into runs.json in the data directory
// (none with an empty directory). The count in memory is always right; a
// failed write is logged and the file is written again at the next change.
class RunCounter {
 public:
  using Clock = std::function<base::Time()>;
  using WriteFailureLog = std::function<void(const base::Error&)>;

  // Writes the file at once with 0 active, so a count left behind by a
  // daemon that died mid-run is reset.
  static std::shared_ptr<RunCounter> New(std::string dir, Clock now = nullptr,
                                          WriteFailureLog on_write_failure = nullptr);

  // Counts one run in; the returned end function counts it out, once
  // however often it is called.
  std::function<void()> Begin();
  int64_t Active() const;
  // Waits at most limit until no run is active; true when none is.
  bool WaitIdle(std::chrono::nanoseconds limit) const;
  // The last write's error (empty once a write succeeded again).
  base::Error LastWriteError() const;

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable idle;  // notified when active drops to 0
    std::string dir;
    int64_t active = 0;
    Clock now;
    WriteFailureLog on_write_failure;
    base::Error last_write_error;
    void WriteLocked();
  };
  explicit RunCounter(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Begin on a counter that may be missing: without one the end function does
// nothing.
std::function<void()> BeginRun(RunCounter* counter);

// The phase of the latest run lifecycle event; "idle" to begin with.
class SessionPhase {
 public:
  void Set(std::string phase);
  std::string Get() const;

 private:
  mutable std::mutex mu_;
  std::string phase_ = "idle";
};

}  // namespace corund::daemon
