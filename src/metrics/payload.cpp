/*
 * Converts gathered samples into the wire payload, one series per sample, in the same order.
 */
#include "metrics/payload.h"

namespace metrics {

agentproto::CorundMetrics MetricsPayload(const std::vector<Sample>& samples) {
  agentproto::CorundMetrics out;
  out.Series.reserve(samples.size());
  for (const Sample& s : samples) {
    agentproto::MetricSeries m;
    m.Name = s.Name;
    m.Kind = s.Kind;
    m.Labels = s.Labels;
    // Only the fields of the sample's kind are copied; the other fields keep MetricSeries' own
    // defaults.
    if (s.Kind == kKindHistogram) {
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

}  // namespace metrics
