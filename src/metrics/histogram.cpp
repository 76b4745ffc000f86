/*
 * Records durations lock-free into cumulative buckets, together with a running count and a
 * microsecond sum; readers load each field on its own.
 */
#include "metrics/histogram.h"

namespace metrics {

Histogram::Histogram(std::string name, std::vector<double> buckets)
    : name_(std::move(name)),
      buckets_(std::move(buckets)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(buckets_.size())) {}

void Histogram::Observe(std::chrono::nanoseconds d) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // The sum is truncated to whole microseconds. A negative duration or one under a microsecond
  // adds nothing to it but still raises the count.
  if (us > 0) sum_us_.fetch_add(static_cast<uint64_t>(us), std::memory_order_relaxed);
  n_.fetch_add(1, std::memory_order_relaxed);
  double seconds = std::chrono::duration<double>(d).count();
  // Buckets are cumulative. With bounds {0.001,0.005,0.01,0.05,0.1,0.2}, 7 ms raises the last four
  // buckets and 300 ms raises none.
  for (size_t i = 0; i < buckets_.size(); ++i)
    if (buckets_[i] >= seconds) counts_[i].fetch_add(1, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::Counts() const {
  std::vector<uint64_t> out(buckets_.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

}  // namespace metrics
