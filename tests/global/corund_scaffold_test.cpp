// Agent scaffold and delete frames through the real corund against the test
// host: a frame for another computer and unsafe slugs are refused, a Claude
// Code agent's files are written below the project root and removed again.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using conntest::kWait;
using conntest::LogRecords;
using testhost::Json;

std::string ReadText(const std::string& path) {
  auto text = base::ReadFile(path);
  return text.ok() ? *text : std::string();
}

bool WaitForGone(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (!std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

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

TEST_F(CorundScaffold, ForeignFramesAreRefusedAndAgentFilesWrittenAndRemoved) {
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
  mine["runtime"] = "claude_code";
  mine["skills"] = Json::array({"lint"});
  mine["systemPrompt"] = "Be brief.";
  mine.erase("deviceFingerprint");
  ASSERT_TRUE(host_->SendFrame("global_agent.scaffold", mine));
  Json done = WaitRecord(*d, "global_agent.scaffold done");
  EXPECT_EQ(done["run_id"], "run-s2");
  EXPECT_EQ(done["runtime"], "claude_code");
  EXPECT_EQ(done["files_written"], 2);
  EXPECT_EQ(done["errors"], 0);
  const std::string project = d->dir() + "/project";
  EXPECT_EQ(ReadText(project + "/.claude/agents/reviewer.md"),
            "---\nname: reviewer\n# kelvane-agent-id: ag-1\ndescription: \"Reviews code\"\n---\n\nBe brief.\n");
  // An id without owner/repo is never fetched: its placeholder says why.
  EXPECT_NE(ReadText(project + "/.claude/skills/lint/SKILL.md").find("is missing the `owner/repo` prefix"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(project + "/opencode.jsonc"));
  EXPECT_EQ(d->Log().find("no scaffolder wired"), std::string::npos);

  ASSERT_TRUE(host_->SendFrame("global_agent.delete", {{"runId", "run-d1"}, {"globalAgentId", "ag-1"}, {"slug", ".."}}));
  Json refused = WaitRecord(*d, "global_agent.delete refused (slug is not a single path segment)");
  EXPECT_EQ(refused["level"], "WARN");
  EXPECT_EQ(refused["agent"], "ag-1");
  ASSERT_TRUE(host_->SendFrame("global_agent.delete", {{"runId", "run-d2"}, {"globalAgentId", "ag-1"}, {"slug", ""}}));
  EXPECT_EQ(WaitRecord(*d, "global_agent.delete skipped (empty slug)")["run_id"], "run-d2");
  ASSERT_TRUE(
      host_->SendFrame("global_agent.delete", {{"runId", "run-d3"}, {"globalAgentId", "ag-1"}, {"slug", "reviewer"}}));
  EXPECT_EQ(WaitRecord(*d, "global_agent.delete done")["run_id"], "run-d3");
  EXPECT_TRUE(WaitForGone(project + "/.claude/agents/reviewer.md")) << d->Log();

  EXPECT_EQ(d->Log().find("no handler for frame type"), std::string::npos) << d->Log();
}

}  // namespace
