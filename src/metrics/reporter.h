// The reporter: what changed since the last report that reached the host.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/registry.h"

namespace metrics {

// The identity of a series across reports: the name, then each label in
// byte order of its name as 0xFF name "=" value.
std::string SeriesKey(const Sample& s);

struct PendingReport {
  std::vector<Sample> samples;  // deltas since the last commit; empty when nothing changed
  // Records what was gathered as sent. Call it only after the report reached
  // the host, so a failed write leaves the increments for the next report.
  std::function<void()> commit;
};

class Reporter {
 public:
  explicit Reporter(const Registry* reg) : reg_(reg) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  PendingReport Pending();

 private:
  const Registry* reg_;
  std::mutex mu_;
  std::unordered_map<std::string, Sample> sent_;  // cumulative values last confirmed sent
};

}  // namespace metrics
