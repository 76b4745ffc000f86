// The daemon's own metrics, made once by the hub; other subsystems count
// into them directly.
#pragma once

#include <memory>

#include "metrics/registry.h"
#include "metrics/reporter.h"

namespace metrics {

struct DaemonMetrics {
  std::unique_ptr<Registry> registry;
  std::unique_ptr<Reporter> reporter;
  Counter* WakeTotal = nullptr;
  Counter* ClassifierErrors = nullptr;
  Counter* QueueFull = nullptr;
  Counter* SilenceWarnings = nullptr;
  Histogram* EncodeSeconds = nullptr;
  CounterVec* WakeDecisions = nullptr;  // labels "decision", "reason"
  Counter* WSReconnects = nullptr;
};

// Registers the daemon's metrics in their fixed order.
std::unique_ptr<DaemonMetrics> NewDaemonMetrics();

}  // namespace metrics
