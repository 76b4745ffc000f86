/*
 * Turns each gathered sample into one "corund_metric" debug record on the current process logger.
 */
#include "metrics/debug_log.h"

#include "base/json.h"
#include "observability/log.h"

namespace metrics {

namespace {

void WriteSample(const Sample& s) {
  std::vector<observability::Attr> attrs{{"name", s.Name}, {"kind", s.Kind}};
  // Histogram records carry count, sum in seconds and per-bucket counts, without the bounds.
  // Counter records carry labels and value instead.
  if (s.Kind == kKindHistogram) {
    attrs.emplace_back("count", s.Count);
    attrs.emplace_back("sum", s.Sum);
    attrs.push_back(observability::Attr::JSON("buckets", base::json::Marshal(s.Counts)));
  } else {
    base::json::Writer labels;
    base::json::Codec<std::map<std::string, std::string>>::Write(labels, s.Labels, base::json::kEmptyAsArray);
    attrs.push_back(observability::Attr::JSON("labels", labels.Take()));
    attrs.emplace_back("value", s.Value);
  }
  observability::Debug("corund_metric", attrs);
}

}  // namespace

DebugLog ProcessDebugLog() {
  // The check fetches the current default logger on every call, so a logger installed later by
  // Setup or SetDefault decides the next tick.
  return DebugLog{[] { return observability::Default()->Enabled(observability::Level::kDebug); }, WriteSample};
}

}  // namespace metrics
