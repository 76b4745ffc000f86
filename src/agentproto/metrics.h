// The daemon's periodic metrics report.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentproto/typed.h"

namespace agentproto {

// One series changed since the last report: a counter fills Value, a
// histogram Bounds, Counts, Sum and Count.
struct MetricSeries {
  // A histogram's Counts are read against its Bounds. The two are separate vectors and nothing
  // here checks their lengths against each other.
  std::string Name;
  std::string Kind;  // "counter" or "histogram"
  std::map<std::string, std::string> Labels;
  // Value, Bounds, Counts, Sum and Count are all omit-empty. A series sends only the fields its
  // kind fills, plus any that are non-empty.
  double Value = 0;
  std::vector<double> Bounds;
  std::vector<uint64_t> Counts;
  double Sum = 0;
  uint64_t Count = 0;
  static constexpr std::string_view kJsonName = "MetricSeries";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("name", &MetricSeries::Name),
                      F("kind", &MetricSeries::Kind),
                      F("labels", &MetricSeries::Labels, kOmitEmpty),
                      F("value", &MetricSeries::Value, kOmitEmpty),
                      F("bounds", &MetricSeries::Bounds, kOmitEmpty),
                      F("counts", &MetricSeries::Counts, kOmitEmpty),
                      F("sum", &MetricSeries::Sum, kOmitEmpty),
                      F("count", &MetricSeries::Count, kOmitEmpty)};
  }
  // The defaulted comparison compares Labels and both vectors elementwise.
  bool operator==(const MetricSeries&) const = default;
};

// series has no omit flag, so the key is written even when the report holds no series.
struct CorundMetrics : Record<CorundMetrics> {
  std::vector<MetricSeries> Series;
  static constexpr std::string_view kType = "corund.metrics";
  static constexpr std::string_view kJsonName = "CorundMetrics";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("series", &CorundMetrics::Series)};
  }
};

extern template class Record<CorundMetrics>;

}  // namespace agentproto
