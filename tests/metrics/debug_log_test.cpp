/*
 * Checks that a registry tick routed through the process debug log writes nothing at info level
 * and one JSON debug record per series at debug level. The fixture installs a logger whose sink
 * keeps each formatted line, and puts the earlier default back after each test.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/daemon_metrics.h"
#include "metrics/debug_log.h"
#include "observability/log.h"

namespace metrics {
namespace {

class CapturedLog : public ::testing::Test {
 protected:
  void Use(observability::Level level) {
    observability::Logger::Options o;
    o.level = level;
    // Every line the logger emits is copied here, so the test can search the exact JSON text.
    o.sinks.push_back([this](std::string_view line) { lines_.emplace_back(line); });
    observability::SetDefault(std::make_shared<observability::Logger>(o));
  }
  void TearDown() override { observability::SetDefault(previous_); }
  // Taken when the fixture is built, before any Use call, so TearDown restores the logger that was
  // in place before the test.
  std::shared_ptr<observability::Logger> previous_ = observability::Default();
  std::vector<std::string> lines_;
};

TEST_F(CapturedLog, TickWritesOneDebugRecordPerSeries) {
  Registry reg;
  reg.NewCounter("c")->Add(4);
  reg.NewHistogram("h", {0.5})->Observe(std::chrono::milliseconds(250));
  Use(observability::Level::kInfo);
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
