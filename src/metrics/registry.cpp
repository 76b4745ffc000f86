/*
 * Owns every metric of the process in registration order and snapshots them into samples. The
 * registry lock guards only the three lists. Each value is read through the metric's own atomics,
 * or the family's read lock, after that lock is released.
 */
#include "metrics/registry.h"

#include <mutex>

namespace metrics {

Counter* Registry::NewCounter(std::string name) {
  auto c = std::make_unique<Counter>(std::move(name));
  Counter* out = c.get();
  // The metric is constructed before the lock is taken, so the exclusive section is only the
  // push_back.
  std::unique_lock lock(mu_);
  counters_.push_back(std::move(c));
  return out;
}

CounterVec* Registry::NewCounterVec(std::string name, std::vector<std::string> labels) {
  auto v = std::make_unique<CounterVec>(std::move(name), std::move(labels));
  CounterVec* out = v.get();
  std::unique_lock lock(mu_);
  counter_vecs_.push_back(std::move(v));
  return out;
}

Histogram* Registry::NewHistogram(std::string name, std::vector<double> buckets) {
  auto h = std::make_unique<Histogram>(std::move(name), std::move(buckets));
  Histogram* out = h.get();
  std::unique_lock lock(mu_);
  histograms_.push_back(std::move(h));
  return out;
}

std::vector<Sample> Registry::Gather() const {
  // The metrics themselves are never removed, so plain pointers copied under
  // the lock stay valid after it is released.
  std::vector<const Counter*> counters;
  std::vector<const Histogram*> histograms;
  std::vector<const CounterVec*> vecs;
  {
    // A shared lock lets concurrent Gather calls copy the lists together. Registration waits only
    // for this brief copy, not for the sampling below.
    std::shared_lock lock(mu_);
    for (const auto& c : counters_) counters.push_back(c.get());
    for (const auto& h : histograms_) histograms.push_back(h.get());
    for (const auto& v : counter_vecs_) vecs.push_back(v.get());
  }
  std::vector<Sample> out;
  for (const Counter* c : counters) {
    Sample s;
    s.Name = c->Name();
    s.Kind = kKindCounter;
    // Converting int64 to double is exact up to 2^53, so realistic counts keep their value.
    s.Value = static_cast<double>(c->Load());
    out.push_back(std::move(s));
  }
  for (const CounterVec* v : vecs) {
    // ForEach holds the family's read lock for the whole callback, so a new combination being
    // created in this family waits until its samples are built.
    v->ForEach([&](const LabeledCounter& c) {
      Sample s;
      s.Name = v->Name();
      s.Kind = kKindCounter;
      const auto& names = v->Labels();
      const auto& values = c.Values();
      // Names and values are paired by position and stop at the shorter list. Labels land in a
      // std::map, so they are sorted by name whatever the family's order.
      for (size_t i = 0; i < names.size() && i < values.size(); ++i) s.Labels[names[i]] = values[i];
      s.Value = static_cast<double>(c.Load());
      out.push_back(std::move(s));
    });
  }
  for (const Histogram* h : histograms) {
    Sample s;
    s.Name = h->Name();
    s.Kind = kKindHistogram;
    s.Bounds = h->Buckets();
    s.Counts = h->Counts();
    // Converts the microsecond total to seconds, e.g. 1,500,000 µs becomes 1.5.
    s.Sum = static_cast<double>(h->SumMicros()) / 1e6;
    s.Count = h->Count();
    out.push_back(std::move(s));
  }
  return out;
}

void Registry::Tick(const DebugLog& log) const {
  // A missing function counts as disabled. The level is checked before Gather, so nothing is
  // sampled or formatted when debug is off.
  if (!log.enabled || !log.write || !log.enabled()) return;
  for (const Sample& s : Gather()) log.write(s);
}

// The first tick comes one full interval after the start. Each wait begins only after the previous
// tick ends, so a tick's duration adds to the spacing.
void Registry::Run(const base::Context& ctx, std::chrono::nanoseconds interval, const DebugLog& log) const {
  while (!ctx.WaitFor(interval)) Tick(log);
}

}  // namespace metrics
