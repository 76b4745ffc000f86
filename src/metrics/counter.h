// Counters: single monotonic counts and families keyed by label values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace metrics {

// A count that only the owner's increments change; increments are one
// atomic addition so the wake path can count without locks.
class Counter {
 public:
  explicit Counter(std::string name) : name_(std::move(name)) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  virtual ~Counter() = default;

  void Inc() { v_.fetch_add(1, std::memory_order_relaxed); }
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Load() const { return v_.load(std::memory_order_relaxed); }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::atomic<int64_t> v_{0};
};

// One member of a family: its name is the display form
// family{label="value",...}; Values() are in the family's label order.
class LabeledCounter : public Counter {
 public:
  LabeledCounter(std::string display_name, std::vector<std::string> values)
      : Counter(std::move(display_name)), values_(std::move(values)) {}
  const std::vector<std::string>& Values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

// A family of counters over fixed label names, one counter per combination
// of values, made on first use.
class CounterVec {
 public:
  CounterVec(std::string name, std::vector<std::string> labels)
      : name_(std::move(name)), labels_(std::move(labels)) {}
  CounterVec(const CounterVec&) = delete;
  CounterVec& operator=(const CounterVec&) = delete;

  // Missing values count as empty texts, surplus ones are dropped.
  LabeledCounter* WithLabelValues(std::vector<std::string> values);
  const std::string& Name() const { return name_; }
  const std::vector<std::string>& Labels() const { return labels_; }

  // Calls fn for every combination made so far, under the family's read lock.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    std::shared_lock lock(mu_);
    for (const auto& [key, c] : counters_) fn(*c);
  }

 private:
  std::string name_;
  std::vector<std::string> labels_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<LabeledCounter>> counters_;
};

}  // namespace metrics
