// The registry: every counter, family and histogram of the process, in
// registration order, and the samples gathered from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "metrics/counter.h"
#include "metrics/histogram.h"

namespace metrics {

// One series at one moment. Each field is read atomically on its own, so a
// sample is not a consistent snapshot across fields.
struct Sample {
  std::string Name;  // for a family, the family's name
  std::string Kind;  // "counter" or "histogram"
  std::map<std::string, std::string> Labels;  // families only
  double Value = 0;
  std::vector<double> Bounds;
  std::vector<uint64_t> Counts;
  double Sum = 0;  // seconds
  uint64_t Count = 0;
  bool operator==(const Sample&) const = default;
};

inline constexpr std::string_view kKindCounter = "counter";
inline constexpr std::string_view kKindHistogram = "histogram";

// Where the debug lines of Tick go. `enabled` says whether the process logger
// accepts the debug level; without it nothing is gathered.
struct DebugLog {
  std::function<bool()> enabled;
  std::function<void(const Sample&)> write;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Names are not checked for duplicates. The metrics live as long as the
  // registry; the pointers stay valid.
  Counter* NewCounter(std::string name);
  CounterVec* NewCounterVec(std::string name, std::vector<std::string> labels);
  Histogram* NewHistogram(std::string name, std::vector<double> buckets);

  // Plain counters, then every family's combinations, then histograms.
  std::vector<Sample> Gather() const;

  // One pass of debug lines, only when the log accepts debug.
  void Tick(const DebugLog& log) const;
  // Tick every interval until ctx ends.
  void Run(const base::Context& ctx, std::chrono::nanoseconds interval, const DebugLog& log) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Counter>> counters_;
  std::vector<std::unique_ptr<Histogram>> histograms_;
  std::vector<std::unique_ptr<CounterVec>> counter_vecs_;
};

}  // namespace metrics
