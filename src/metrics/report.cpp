/*
 * Runs one report cycle: take the reporter's deltas, encode them, write the frame, and commit only
 * after the write succeeds.
 */
#include "metrics/report.h"

namespace metrics {

base::Error ReportMetrics(Reporter* reporter, const MetricsEncoder& encode, const FrameWriter& write,
                          const WarnLog& warn) {
  // A missing reporter, encoder or writer means there is nothing to send, which is not an error.
  if (!reporter || !encode || !write) return {};
  PendingReport pending = reporter->Pending();
  if (pending.samples.empty()) return {};
  base::Result<std::string> frame = encode(pending.samples);
  if (!frame.ok()) {
    if (warn) warn("metrics report: marshal failed", frame.error());
    // Nothing is committed, so the same increments reappear in the next Pending.
    return {};
  }
  if (base::Error err = write(*frame)) return err;
  pending.commit();
  return {};
}

}  // namespace metrics
