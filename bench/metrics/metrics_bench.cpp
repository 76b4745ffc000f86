// The wake path counts into these: an increment must stay one atomic add,
// an observation one add per bucket plus two, and a family lookup of an
// existing combination only a read lock.
#include <chrono>

#include <benchmark/benchmark.h>

#include "metrics/daemon_metrics.h"

namespace {

void BM_CounterInc(benchmark::State& state) {
  static auto m = metrics::NewDaemonMetrics();
  for (auto _ : state) m->QueueFull->Inc();
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, 4);

void BM_HistogramObserve(benchmark::State& state) {
  static auto m = metrics::NewDaemonMetrics();
  for (auto _ : state) m->EncodeSeconds->Observe(std::chrono::microseconds(3000));
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 4);

void BM_FamilyExistingCombination(benchmark::State& state) {
  static auto m = metrics::NewDaemonMetrics();
  for (auto _ : state) m->WakeDecisions->WithLabelValues({"no_wake", "below_threshold"})->Inc();
}
BENCHMARK(BM_FamilyExistingCombination)->ThreadRange(1, 4);

void BM_PendingAndCommit(benchmark::State& state) {
  auto m = metrics::NewDaemonMetrics();
  for (int i = 0; i < 20; ++i) m->WakeDecisions->WithLabelValues({"wake", "r" + std::to_string(i)})->Inc();
  for (auto _ : state) {
    m->QueueFull->Inc();
    auto p = m->reporter->Pending();
    p.commit();
    benchmark::DoNotOptimize(p.samples.data());
  }
}
BENCHMARK(BM_PendingAndCommit);

}  // namespace
