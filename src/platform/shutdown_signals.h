// Interrupt and termination requests (SIGINT, SIGTERM; the desktop's break
// signal arrives as SIGINT) delivered to the daemon's shut-down instead of
// ending the process on the spot.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"

namespace platform {

class ShutdownSignals {
 public:
  // From now on each SIGINT or SIGTERM calls on_signal, on a task of the
  // signal layer, with the signal's name ("interrupt", "terminated"). Only
  // one may be installed at a time.
  static base::Result<std::unique_ptr<ShutdownSignals>> Install(std::function<void(std::string_view)> on_signal);
  // The same, raising signal on the first one.
  static base::Result<std::unique_ptr<ShutdownSignals>> Install(base::Signal& signal);

  // Restores the default actions and stops the task.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  struct Impl;

 private:
  explicit ShutdownSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "interrupt", "terminated", "hangup", ... as signals are named in messages.
std::string SignalName(int sig);

}  // namespace platform
