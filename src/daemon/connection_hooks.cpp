/*
 * Builds the connection loop's default hooks from the daemon. The silence sweeper is always set.
 * When a metrics registry exists, it also sets the metrics tick and the metrics report, which
 * encodes samples as a metrics frame, writes it raw on the given connection and logs failures as
 * warnings.
 */
#include "daemon/connection_hooks.h"

#include "agentproto/codec.h"
#include "agentproto/metrics.h"
#include "daemon/daemon.h"
#include "daemon/metrics_payload.h"
#include "daemon/write_path.h"
#include "metrics/daemon_metrics.h"
#include "metrics/debug_log.h"
#include "metrics/report.h"
#include "observability/logger.h"

namespace corund::daemon {

namespace {

base::Result<std::string> EncodeMetrics(const std::vector<metrics::Sample>& samples) {
  return agentproto::MarshalFrame(MetricsPayload(samples));
}

}  // namespace

LoopHooks DefaultLoopHooks(Daemon& d) {
  LoopHooks h;
  h.silence_sweeper = [&d](const base::Context& ctx) { d.silenceSweeper(ctx); };
  // Without a registry the metrics hooks stay empty, so the loop skips them.
  if (!d.DaemonMetrics || !d.DaemonMetrics->registry) return h;
  metrics::DaemonMetrics* m = d.DaemonMetrics.get();
  h.metrics_tick = [m](const base::Context& ctx, std::chrono::nanoseconds every) {
    m->registry->Run(ctx, every, metrics::ProcessDebugLog());
  };
  h.report_metrics = [&d, m](const HostConnPtr& conn) {
    // No reporter gives an empty error, so the report counts as done.
    if (!m->reporter) return base::Error();
    return metrics::ReportMetrics(
        m->reporter.get(), EncodeMetrics, [conn](const std::string& frame) { return WriteRaw(conn, frame); },
        [&d](std::string_view msg, const base::Error& err) { d.Log()->Warn(msg, {{"err", err}}); });
  };
  return h;
}

}  // namespace corund::daemon
