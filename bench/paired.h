// Measuring an operation against its baseline in the same run: the two are
// timed in alternating batches, so that whatever else the machine is doing
// falls on both alike, and the ratio is reported beside both figures.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace corund_bench {

// Counters: "ns" per call of `measured`, "baseline_ns" per call of
// `baseline`, and "ratio" = ns / baseline_ns.
template <class Measured, class Baseline>
void Paired(benchmark::State& state, Measured&& measured, Baseline&& baseline, int batch = 32) {
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{}, spent_baseline{};
  int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) measured();
    const auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) baseline();
    const auto t2 = Clock::now();
    spent += t1 - t0;
    spent_baseline += t2 - t1;
    calls += batch;
  }
  const double ns = std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(calls);
  const double base_ns = std::chrono::duration<double, std::nano>(spent_baseline).count() / static_cast<double>(calls);
  // Averaged over threads when a benchmark runs on several, where the
  // default would add them up.
  state.counters["ns"] = benchmark::Counter(ns, benchmark::Counter::kAvgThreads);
  state.counters["baseline_ns"] = benchmark::Counter(base_ns, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(base_ns > 0 ? ns / base_ns : 0, benchmark::Counter::kAvgThreads);
}

// The q-quantile (0..1) of samples, which it sorts.
inline double Quantile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t i = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
  return samples[i];
}

}  // namespace corund_bench
