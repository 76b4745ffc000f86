// Agent scaffold and delete frames through the real corund against the test
// host. This build wires no scaffolder, so the daemon says so and leaves the
// project alone; the refusals that come before the scaffolder are the same.
#include <gtest/gtest.h>

#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace {

using conntest::DaemonProcess;
using conntest::kWait;
using conntest::LogRecords;
using testhost::Json;

class CorundScaffold : public conntest::CorundHostTest {
 protected:
  // The one record with this message, once it has been logged.
  Json WaitRecord(const DaemonProcess& d, const std::string& msg) {
    EXPECT_TRUE(d.WaitLog("\"msg\":\"" + msg + "\"", kWait)) << d.Log();
    auto records = LogRecords(d.Log(), msg);
    EXPECT_EQ(records.size(), 1u) << msg;
    return records.empty() ? Json() : records[0];
  }
};

TEST_F(CorundScaffold, FramesAreRefusedOrSkippedAsLogged) {
  auto d = StartDaemon();
  ASSERT_TRUE(AnyAttested()) << d->Log();
  const Json scaffold = {{"runId", "run-s1"},       {"globalAgentId", "ag-1"}, {"slug", "reviewer"},
                         {"runtime", "opencode"},   {"name", "Reviewer"},      {"description", "Reviews code"},
                         {"deviceFingerprint", "fp-of-another-computer"}};

  ASSERT_TRUE(host_->SendFrame("global_agent.scaffold", scaffold));
  Json mismatch = WaitRecord(*d, "scaffold skipped (deviceFingerprint mismatch)");
  EXPECT_EQ(mismatch["run_id"], "run-s1");
  EXPECT_EQ(mismatch["agent"], "reviewer");
  EXPECT_EQ(mismatch["frame_fp"], "fp-of-another-computer");
  EXPECT_FALSE(mismatch.value("this_fp", "").empty());

  Json mine = scaffold;
  mine["runId"] = "run-s2";
  mine.erase("deviceFingerprint");
  ASSERT_TRUE(host_->SendFrame("global_agent.scaffold", mine));
  Json skipped = WaitRecord(*d, "scaffold skipped (no scaffolder wired)");
  EXPECT_EQ(skipped["run_id"], "run-s2");
  EXPECT_EQ(skipped["runtime"], "opencode");

  ASSERT_TRUE(host_->SendFrame("global_agent.delete", {{"runId", "run-d1"}, {"globalAgentId", "ag-1"}, {"slug", ".."}}));
  Json refused = WaitRecord(*d, "global_agent.delete refused (slug is not a single path segment)");
  EXPECT_EQ(refused["level"], "WARN");
  EXPECT_EQ(refused["agent"], "ag-1");
  ASSERT_TRUE(host_->SendFrame("global_agent.delete", {{"runId", "run-d2"}, {"globalAgentId", "ag-1"}, {"slug", ""}}));
  EXPECT_EQ(WaitRecord(*d, "global_agent.delete skipped (empty slug)")["run_id"], "run-d2");
  ASSERT_TRUE(
      host_->SendFrame("global_agent.delete", {{"runId", "run-d3"}, {"globalAgentId", "ag-1"}, {"slug", "reviewer"}}));
  EXPECT_EQ(WaitRecord(*d, "global_agent.delete skipped (no scaffolder wired)")["slug"], "reviewer");

  // Nothing was published for an agent that was never scaffolded here.
  for (const auto& f : host_->Frames())
    EXPECT_NE(f.type.rfind("global_agent.", 0), 0u) << f.type;
  EXPECT_EQ(d->Log().find("no handler for frame type"), std::string::npos) << d->Log();
}

}  // namespace
