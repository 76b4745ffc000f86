#include "metrics/reporter.h"

#include <algorithm>
#include <memory>

namespace metrics {

std::string SeriesKey(const Sample& s) {
  std::string key = s.Name;
  for (const auto& [name, value] : s.Labels) {  // std::map: byte order of names
    key.push_back('\xff');
    key += name;
    key.push_back('=');
    key += value;
  }
  return key;
}

namespace {

// The delta of s against what was last sent; false when nothing is new.
bool Delta(Sample& s, const Sample* prev) {
  if (s.Kind == kKindHistogram) {
    if (prev) {
      s.Count -= std::min(s.Count, prev->Count);
      s.Sum -= prev->Sum;
      for (size_t i = 0; i < s.Counts.size() && i < prev->Counts.size(); ++i)
        s.Counts[i] -= std::min(s.Counts[i], prev->Counts[i]);
    }
    return s.Count > 0;
  }
  if (prev) s.Value -= prev->Value;
  return s.Value > 0;
}

}  // namespace

PendingReport Reporter::Pending() {
  auto gathered = std::make_shared<std::vector<Sample>>(reg_->Gather());
  PendingReport out;
  {
    std::lock_guard lock(mu_);
    for (const Sample& g : *gathered) {
      auto it = sent_.find(SeriesKey(g));
      Sample s = g;
      if (Delta(s, it == sent_.end() ? nullptr : &it->second)) out.samples.push_back(std::move(s));
    }
  }
  // The commit stores exactly what was gathered, kept or skipped, so totals
  // add up over reports even when increments land between gathers.
  out.commit = [this, gathered] {
    std::lock_guard lock(mu_);
    for (const Sample& g : *gathered) sent_[SeriesKey(g)] = g;
  };
  return out;
}

}  // namespace metrics
