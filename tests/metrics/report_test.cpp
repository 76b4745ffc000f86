/*
 * Tests ReportMetrics, which takes a reporter's pending deltas, encodes them and writes one frame,
 * committing only after a successful write. A name=value encoder and a Connection that records
 * frames or fails on demand let each test read exactly what was sent.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "metrics/daemon_metrics.h"
#include "metrics/report.h"

namespace metrics {
namespace {

// Encodes a report as "name=value;..." so the tests can read what was sent.
base::Result<std::string> Encode(const std::vector<Sample>& samples) {
  std::string out;
  for (const auto& s : samples)
    out += s.Name + "=" + base::FormatFloat64(s.Kind == "histogram" ? double(s.Count) : s.Value) + ";";
  return out;
}

struct Connection {
  std::vector<std::string> frames;
  bool fail = false;
  FrameWriter Writer() {
    return [this](const std::string& frame) -> base::Error {
      // With fail set the writer returns an error and records no frame.
      if (fail) return base::Error::New("write: broken pipe");
      frames.push_back(frame);
      return {};
    };
  }
};

TEST(ReportMetrics, FailedWriteKeepsDeltasForTheNextReport) {
  auto m = NewDaemonMetrics();
  Connection conn;
  m->WSReconnects->Add(3);
  conn.fail = true;
  base::Error err = ReportMetrics(m->reporter.get(), Encode, conn.Writer(), nullptr);
  EXPECT_EQ(err.Message(), "write: broken pipe");
  EXPECT_TRUE(conn.frames.empty());

  m->WSReconnects->Add(4);
  conn.fail = false;
  EXPECT_FALSE(ReportMetrics(m->reporter.get(), Encode, conn.Writer(), nullptr));
  ASSERT_EQ(conn.frames.size(), 1u);
  // The failed report was never committed, so its 3 joins the later 4 in one delta of 7.
  EXPECT_EQ(conn.frames[0], "corund_ws_reconnects_total=7;");
}

TEST(ReportMetrics, NothingChangedSendsNoFrame) {
  auto m = NewDaemonMetrics();
  Connection conn;
  EXPECT_FALSE(ReportMetrics(m->reporter.get(), Encode, conn.Writer(), nullptr));
  EXPECT_TRUE(conn.frames.empty());  // every counter still at zero

  m->SilenceWarnings->Inc();
  EXPECT_FALSE(ReportMetrics(m->reporter.get(), Encode, conn.Writer(), nullptr));
  // No deltas remain after the first report, so this call sends no frame.
  EXPECT_FALSE(ReportMetrics(m->reporter.get(), Encode, conn.Writer(), nullptr));
  EXPECT_EQ(conn.frames, (std::vector<std::string>{"corund_silence_warnings_total=1;"}));
}

TEST(ReportMetrics, EncodingFailureIsLoggedNotCommittedNotReturned) {
  auto m = NewDaemonMetrics();
  Connection conn;
  m->ClassifierErrors->Inc();
  std::vector<std::string> warnings;
  auto failing = [](const std::vector<Sample>&) -> base::Result<std::string> {
    return base::Error::New("bad float");
  };
  auto warn = [&](std::string_view msg, const base::Error& e) {
    warnings.push_back(std::string(msg) + ": " + e.Message());
  };
  // A marshal failure goes to the warn callback rather than the return value and leaves the deltas
  // uncommitted, so the next call still sends the error count of 1.
  EXPECT_FALSE(ReportMetrics(m->reporter.get(), failing, conn.Writer(), warn));
  EXPECT_EQ(warnings, (std::vector<std::string>{"metrics report: marshal failed: bad float"}));
  EXPECT_TRUE(conn.frames.empty());
  EXPECT_FALSE(ReportMetrics(m->reporter.get(), Encode, conn.Writer(), warn));
  EXPECT_EQ(conn.frames, (std::vector<std::string>{"corund_classifier_errors_total=1;"}));
}

}  // namespace
}  // namespace metrics
