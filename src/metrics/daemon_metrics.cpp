/*
 * Builds the daemon's metric set: a new registry, a reporter that reads from it, and each named
 * metric registered in a fixed order.
 */
#include "metrics/daemon_metrics.h"

namespace metrics {

std::unique_ptr<DaemonMetrics> NewDaemonMetrics() {
  auto m = std::make_unique<DaemonMetrics>();
  m->registry = std::make_unique<Registry>();
  // The reporter holds a plain pointer to the registry. It is declared after the registry in
  // DaemonMetrics, so it is destroyed first.
  m->reporter = std::make_unique<Reporter>(m->registry.get());
  Registry& r = *m->registry;
  m->WakeTotal = r.NewCounter("corund_wake_total");
  m->ClassifierErrors = r.NewCounter("corund_classifier_errors_total");
  m->QueueFull = r.NewCounter("corund_classifier_queue_full_total");
  m->SilenceWarnings = r.NewCounter("corund_silence_warnings_total");
  // Bounds are in seconds, from 1 ms up to 200 ms.
  m->EncodeSeconds = r.NewHistogram("corund_classifier_encode_seconds", {0.001, 0.005, 0.01, 0.05, 0.1, 0.2});
  m->WakeDecisions = r.NewCounterVec("corund_wake_decisions_total", {"decision", "reason"});
  m->WSReconnects = r.NewCounter("corund_ws_reconnects_total");
  return m;
}

}  // namespace metrics
