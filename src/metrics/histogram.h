// Duration histogram with cumulative buckets (upper bounds in seconds).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace metrics {

class Histogram {
 public:
  Histogram(std::string name, std::vector<double> buckets);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Counted in every bucket whose bound is at least d; there is no overflow
  // bucket, so Count() is the only place a slow observation always shows.
  void Observe(std::chrono::nanoseconds d);

  const std::string& Name() const { return name_; }
  const std::vector<double>& Buckets() const { return buckets_; }
  std::vector<uint64_t> Counts() const;
  uint64_t SumMicros() const { return sum_us_.load(std::memory_order_relaxed); }
  uint64_t Count() const { return n_.load(std::memory_order_relaxed); }

 private:
  std::string name_;
  std::vector<double> buckets_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<uint64_t> sum_us_{0};
  std::atomic<uint64_t> n_{0};
};

}  // namespace metrics
