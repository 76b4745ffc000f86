/*
 * Exercises the metrics registry and the daemon reporter: histogram bucketing with microsecond
 * sums, labelled counter families, the order Gather returns series in, series keys, and the
 * pending and commit cycle. Tests build a Registry directly or take the daemon set from
 * NewDaemonMetrics, whose reporter hands out a batch of deltas that only a commit consumes.
 */
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/daemon_metrics.h"
#include "metrics/registry.h"
#include "metrics/reporter.h"

namespace metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Matches on name and the whole label map, returning null when absent so a missing series fails a
// null check.
const Sample* Find(const std::vector<Sample>& samples, const std::string& name,
                   const std::map<std::string, std::string>& labels = {}) {
  for (const auto& s : samples)
    if (s.Name == name && s.Labels == labels) return &s;
  return nullptr;
}

TEST(Histogram, BucketsAreCumulativeWithoutOverflowBucket) {
  Registry reg;
  Histogram* h = reg.NewHistogram("h", {0.001, 0.005, 0.01, 0.05, 0.1, 0.2});
  h->Observe(microseconds(3000));
  // Bounds are in seconds: 3000 µs is 0.003 s, above 0.001 but within every later bound, and
  // counts are cumulative, so every bucket from the second on holds it.
  EXPECT_EQ(h->Counts(), (std::vector<uint64_t>{0, 1, 1, 1, 1, 1}));
  h->Observe(milliseconds(500));  // beyond every bound: only count and sum
  EXPECT_EQ(h->Counts(), (std::vector<uint64_t>{0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(h->Count(), 2u);
  // The sum is kept in microseconds: 3000 + 500000 = 503000.
  EXPECT_EQ(h->SumMicros(), 503000u);
  h->Observe(nanoseconds(999));  // below a microsecond: counted, adds no sum
  EXPECT_EQ(h->Count(), 3u);
  EXPECT_EQ(h->SumMicros(), 503000u);
  // 999 ns lies under the first bound, so even the lowest bucket counts it.
  EXPECT_EQ(h->Counts()[0], 1u);
  h->Observe(nanoseconds(-5));  // a clock step backwards adds nothing to the sum
  EXPECT_EQ(h->SumMicros(), 503000u);
}

TEST(CounterVec, FitsValuesAndNamesTheCombination) {
  Registry reg;
  CounterVec* v = reg.NewCounterVec("fam", {"decision", "reason"});
  LabeledCounter* one = v->WithLabelValues({"wake"});
  // Missing values are filled with empty strings, and the name lists every label in declared
  // order; extra values are dropped, so the next call returns the same child.
  EXPECT_EQ(one->Name(), "fam{decision=\"wake\",reason=\"\"}");
  EXPECT_EQ(one->Values(), (std::vector<std::string>{"wake", ""}));
  EXPECT_EQ(v->WithLabelValues({"wake", "", "surplus"}), one);
  // Values bind to labels by position, so swapped values give different children.
  EXPECT_NE(v->WithLabelValues({"a", "b"}), v->WithLabelValues({"b", "a"}));
}

TEST(Gather, OrderAndKinds) {
  Registry reg;
  reg.NewCounter("c1")->Add(3);
  reg.NewHistogram("h", {1})->Observe(milliseconds(1500));
  reg.NewCounterVec("v", {"k"})->WithLabelValues({"x"})->Inc();
  reg.NewCounter("c2");
  auto samples = reg.Gather();
  ASSERT_EQ(samples.size(), 4u);
  // Plain counters first, then families, then histograms.
  EXPECT_EQ(samples[0].Name, "c1");
  EXPECT_EQ(samples[0].Value, 3);
  EXPECT_EQ(samples[1].Name, "c2");
  EXPECT_EQ(samples[2].Name, "v");
  EXPECT_EQ(samples[2].Labels, (std::map<std::string, std::string>{{"k", "x"}}));
  EXPECT_EQ(samples[3].Kind, "histogram");
  EXPECT_EQ(samples[3].Count, 1u);
  EXPECT_DOUBLE_EQ(samples[3].Sum, 1.5);
  // 1.5 s exceeds the single bound of 1, so the bucket stays 0 while count is 1 and sum 1.5.
  EXPECT_EQ(samples[3].Counts, (std::vector<uint64_t>{0}));
}

TEST(SeriesKey, DependsOnLabelsNotOnTheirInsertionOrder) {
  Sample a{.Name = "n", .Labels = {{"b", "2"}, {"a", "1"}}};
  Sample b{.Name = "n"};
  b.Labels["a"] = "1";
  b.Labels["b"] = "2";
  EXPECT_EQ(SeriesKey(a), SeriesKey(b));
  // The key is the name, then each label as key=value in sorted key order, joined by one fixed
  // separator byte.
  EXPECT_EQ(SeriesKey(a), std::string("n\xff" "a=1\xff" "b=2"));
  Sample swapped{.Name = "n", .Labels = {{"a", "2"}, {"b", "1"}}};
  EXPECT_NE(SeriesKey(a), SeriesKey(swapped));
  EXPECT_EQ(SeriesKey(Sample{.Name = "plain"}), "plain");
}

TEST(Reporter, ReportsDeltasSinceTheLastCommit) {
  auto m = NewDaemonMetrics();
  m->QueueFull->Add(5);
  m->EncodeSeconds->Observe(milliseconds(2));
  m->WakeDecisions->WithLabelValues({"wake", "mention"})->Inc();

  auto first = m->reporter->Pending();
  // Counters still at 0 are never reported.
  ASSERT_EQ(first.samples.size(), 3u);
  EXPECT_EQ(Find(first.samples, "corund_wake_total"), nullptr);
  first.commit();

  m->QueueFull->Add(2);
  m->EncodeSeconds->Observe(milliseconds(20));
  auto second = m->reporter->Pending();
  ASSERT_EQ(second.samples.size(), 2u);
  // 5 was committed, so only the later 2 is reported.
  EXPECT_EQ(Find(second.samples, "corund_classifier_queue_full_total")->Value, 2);
  const Sample* h = Find(second.samples, "corund_classifier_encode_seconds");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Count, 1u);
  EXPECT_NEAR(h->Sum, 0.02, 1e-9);
  // Only the 20 ms observation is in the delta: 0.02 s exceeds the first three bounds.
  EXPECT_EQ(h->Counts, (std::vector<uint64_t>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(h->Bounds, (std::vector<double>{0.001, 0.005, 0.01, 0.05, 0.1, 0.2}));

  // Without a commit the same deltas are pending again.
  auto again = m->reporter->Pending();
  EXPECT_EQ(again.samples, second.samples);
  again.commit();
  EXPECT_TRUE(m->reporter->Pending().samples.empty());
}

TEST(Reporter, TotalsAddUpUnderConcurrentIncrements) {
  auto m = NewDaemonMetrics();
  constexpr int kThreads = 4, kPerThread = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        m->WSReconnects->Inc();
        m->WakeDecisions->WithLabelValues({"no_wake", i % 2 ? "odd" : "even"})->Inc();
      }
    });
  double reported = 0, decisions = 0;
  auto drain = [&] {
    auto p = m->reporter->Pending();
    for (const auto& s : p.samples) {
      if (s.Name == "corund_ws_reconnects_total") reported += s.Value;
      if (s.Name == "corund_wake_decisions_total") decisions += s.Value;
    }
    p.commit();
  };
  // Draining while workers still increment must lose nothing taken between Pending and commit;
  // after join, totals must be exactly 4 × 20000.
  for (int i = 0; i < 50; ++i) drain();
  for (auto& w : workers) w.join();
  drain();
  EXPECT_EQ(reported, kThreads * kPerThread);
  EXPECT_EQ(decisions, kThreads * kPerThread);
}

TEST(DaemonMetrics, RegistrationOrder) {
  auto m = NewDaemonMetrics();
  m->WakeDecisions->WithLabelValues({"wake", "x"});
  std::vector<std::string> names;
  for (const auto& s : m->registry->Gather()) names.push_back(s.Name);
  // Zero counters still appear here, unlike in Pending.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "corund_wake_total", "corund_classifier_errors_total",
                       "corund_classifier_queue_full_total", "corund_silence_warnings_total",
                       "corund_ws_reconnects_total", "corund_wake_decisions_total",
                       "corund_classifier_encode_seconds"}));
}

TEST(Tick, GathersOnlyWhenDebugIsOn) {
  Registry reg;
  reg.NewCounter("c")->Inc();
  std::vector<std::string> lines;
  bool debug = false;
  DebugLog log{[&] { return debug; }, [&](const Sample& s) { lines.push_back(s.Name); }};
  reg.Tick(log);
  EXPECT_TRUE(lines.empty());
  debug = true;
  reg.Tick(log);
  EXPECT_EQ(lines, (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace metrics
