// The wake path counts into these: an increment must stay one atomic add,
// an observation one add per bucket plus two, and a family lookup of an
// existing combination only a read lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "../paired.h"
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

// The same work without the registry: a bare relaxed atomic add, and the
// histogram's bucket search written out by hand over bare atomics. Shared by
// all threads, as the daemon's metrics are.
struct BareHistogram {
  std::vector<double> bounds;
  std::unique_ptr<std::atomic<uint64_t>[]> counts;
  std::atomic<uint64_t> sum_us{0}, n{0};
  explicit BareHistogram(std::vector<double> b)
      : bounds(std::move(b)), counts(new std::atomic<uint64_t>[bounds.size()]()) {}
  void Observe(std::chrono::nanoseconds d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    if (us > 0) sum_us.fetch_add(static_cast<uint64_t>(us), std::memory_order_relaxed);
    n.fetch_add(1, std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(d).count();
    for (size_t i = 0; i < bounds.size(); ++i)
      if (bounds[i] >= seconds) counts[i].fetch_add(1, std::memory_order_relaxed);
  }
};

void BM_CounterIncVsBareAtomic(benchmark::State& state) {
  static auto m = metrics::NewDaemonMetrics();
  static std::atomic<int64_t> bare{0};
  corund_bench::Paired(
      state, [] { m->QueueFull->Inc(); }, [] { bare.fetch_add(1, std::memory_order_relaxed); }, 256);
}
BENCHMARK(BM_CounterIncVsBareAtomic)->ThreadRange(1, 4);

void BM_HistogramObserveVsBareBuckets(benchmark::State& state) {
  static auto m = metrics::NewDaemonMetrics();
  static BareHistogram bare(m->EncodeSeconds->Buckets());
  corund_bench::Paired(
      state, [] { m->EncodeSeconds->Observe(std::chrono::microseconds(3000)); },
      [] { bare.Observe(std::chrono::microseconds(3000)); }, 256);
}
BENCHMARK(BM_HistogramObserveVsBareBuckets)->ThreadRange(1, 4);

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
