/*
 * Hands out one LabeledCounter per distinct tuple of label values, created on first request and
 * reused afterwards. Lookups take a shared lock, and the exclusive lock is taken only to create.
 */
#include "metrics/counter.h"

#include <mutex>

namespace metrics {

LabeledCounter* CounterVec::WithLabelValues(std::vector<std::string> values) {
  // Extra values are dropped and missing ones become empty strings, so a tuple always has one
  // value per label.
  values.resize(labels_.size());
  std::string key;
  for (size_t i = 0; i < values.size(); ++i) {
    // The separator keeps tuples apart: ("a", "bc") and ("ab", "c") give different keys.
    if (i) key.push_back('\xff');
    key += values[i];
  }
  {
    std::shared_lock lock(mu_);
    if (auto it = counters_.find(key); it != counters_.end()) return it->second.get();
  }
  std::unique_lock lock(mu_);
  // Another task may have made it between the two locks.
  if (auto it = counters_.find(key); it != counters_.end()) return it->second.get();
  std::string display = name_ + "{";
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (i) display += ",";
    display += labels_[i] + "=\"" + values[i] + "\"";
  }
  display += "}";
  auto counter = std::make_unique<LabeledCounter>(std::move(display), std::move(values));
  // The map owns the counter through a unique_ptr, so this address stays the same as the map
  // grows.
  LabeledCounter* out = counter.get();
  counters_.emplace(std::move(key), std::move(counter));
  return out;
}

}  // namespace metrics
