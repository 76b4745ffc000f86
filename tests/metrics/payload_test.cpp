/*
 * Checks the JSON shape MetricsPayload gives a reporter batch, and repeats the debug-log tick
 * check with a fixture that captures the default logger's lines and restores the previous logger
 * afterwards.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "metrics/daemon_metrics.h"
#include "metrics/debug_log.h"
#include "metrics/payload.h"
#include "observability/log.h"

namespace metrics {
namespace {

TEST(MetricsPayload, CounterFillsValueHistogramTheRest) {
  auto m = NewDaemonMetrics();
  m->WakeDecisions->WithLabelValues({"wake", "mention"})->Add(2);
  m->EncodeSeconds->Observe(std::chrono::milliseconds(3));
  auto pending = m->reporter->Pending();
  // Counters carry only a value and histograms bounds, counts, sum and count; 3 ms is 0.003 s,
  // above the first bound only, giving counts 0,1,1,1,1,1 and sum 0.003.
  EXPECT_EQ(base::json::Marshal(MetricsPayload(pending.samples)),
            R"({"series":[)"
            R"({"name":"corund_wake_decisions_total","kind":"counter","labels":{"decision":"wake","reason":"mention"},"value":2},)"
            R"({"name":"corund_classifier_encode_seconds","kind":"histogram","bounds":[0.001,0.005,0.01,0.05,0.1,0.2],)"
            R"("counts":[0,1,1,1,1,1],"sum":0.003,"count":1}]})");
}

class CapturedLog : public ::testing::Test {
 protected:
  void Use(observability::Level level) {
    observability::Logger::Options o;
    o.level = level;
    o.sinks.push_back([this](std::string_view line) { lines_.emplace_back(line); });
    observability::SetDefault(std::make_shared<observability::Logger>(o));
  }
  void TearDown() override { observability::SetDefault(previous_); }
  std::shared_ptr<observability::Logger> previous_ = observability::Default();
  std::vector<std::string> lines_;
};

TEST_F(CapturedLog, TickWritesOneDebugRecordPerSeries) {
  Registry reg;
  reg.NewCounter("c")->Add(4);
  // 250 ms is 0.25 s, within the only bound of 0.5, so the debug record shows buckets [1] and sum
  // 0.25.
  reg.NewHistogram("h", {0.5})->Observe(std::chrono::milliseconds(250));
  Use(observability::Level::kInfo);
  // At info level the debug records are filtered out before reaching the sink.
  reg.Tick(ProcessDebugLog());
  EXPECT_TRUE(lines_.empty());
  Use(observability::Level::kDebug);
  reg.Tick(ProcessDebugLog());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find(R"("level":"DEBUG","msg":"corund_metric")"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find(R"("name":"c","kind":"counter","labels":{},"value":4)"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[1].find(R"("name":"h","kind":"histogram","count":1,"sum":0.25,"buckets":[1])"), std::string::npos)
      << lines_[1];
}

}  // namespace
}  // namespace metrics
