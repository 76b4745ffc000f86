/*
 * Copies each metrics sample into one MetricSeries of the corund.metrics payload, keeping the
 * samples' order.
 */
#include "daemon/metrics_payload.h"

namespace corund::daemon {

agentproto::CorundMetrics MetricsPayload(const std::vector<metrics::Sample>& samples) {
  agentproto::CorundMetrics out;
  out.Series.reserve(samples.size());
  for (const metrics::Sample& s : samples) {
    agentproto::MetricSeries m;
    m.Name = s.Name;
    m.Kind = s.Kind;
    m.Labels = s.Labels;
    // Histograms carry bounds, counts, sum and count and leave Value unset; every other kind
    // carries only Value.
    if (s.Kind == metrics::kKindHistogram) {
      m.Bounds = s.Bounds;
      m.Counts = s.Counts;
      m.Sum = s.Sum;
      m.Count = s.Count;
    } else {
      m.Value = s.Value;
    }
    out.Series.push_back(std::move(m));
  }
  return out;
}

}  // namespace corund::daemon
