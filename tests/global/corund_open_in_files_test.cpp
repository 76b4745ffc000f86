// The Files card and the permission check of an invoked run, called over
// the real corund's chat bridge by a stand-in for Claude Code: a path is
// judged where it really leads, so a link in the project to a secret, to
// /etc or up and out of it is not opened, a folder swapped for a link after
// a first run is judged anew, and a path that is not a text is the caller's
// mistake, not the project root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"
#include "connection/stand_in_claude.h"
#include "connection/stand_in_daemon_test.h"

namespace {

using conntest::DaemonProcess;
using conntest::kWait;
using testhost::Json;
using testhost::TestHost;

class OpenInFiles : public conntest::StandInDaemonTest {
 protected:
  void SetUp() override {
    StandInDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = dir_ + "/home";
    project_ = home_ + "/proj";
    for (const std::string& d : {dir_ + "/bin", home_ + "/.ssh", project_ + "/docs", project_ + "/sub"})
      ASSERT_FALSE(base::MkdirAll(d));
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.ssh/id_rsa", "secret"));
    ASSERT_FALSE(base::WriteFileAtomic(project_ + "/sub/id_rsa", "harmless"));
    std::filesystem::create_directory_symlink(home_ + "/.ssh", project_ + "/link_ssh");
    std::filesystem::create_directory_symlink("/etc", project_ + "/link_etc");
    std::filesystem::create_directory_symlink("..", project_ + "/up");
    std::filesystem::create_symlink(home_ + "/.ssh/id_rsa", project_ + "/key");
    ASSERT_FALSE(conntest::WriteStandInClaude(
        dir_ + "/bin", "FAKE_CLAUDE_MCP_CALLS=\"$(cat '" + dir_ + "/calls.json')\" FAKE_CLAUDE_LOG='" + dir_ + "/claude.log'"));
    daemon_ = std::make_unique<DaemonProcess>(
        host_->URL(), "ticket-1",
        std::vector<std::string>{"--heartbeat", "1s", "--mcp-port", "0", "--project-root", project_},
        std::map<std::string, std::string>{{"PATH", dir_ + "/bin:/usr/bin:/bin"}, {"HOME", home_}});
    ASSERT_TRUE(daemon_->started());
    auto conn = host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait);
    ASSERT_TRUE(conn) << daemon_->Log();
    conn_ = conn->id;
  }
  // One invoked run whose stand-in makes these tool calls on the bridge;
  // their JSON-RPC answers in order.
  Json RunCalling(const std::string& run, const Json& calls) {
    EXPECT_FALSE(base::WriteFileAtomic(dir_ + "/calls.json", calls.dump()));
    EXPECT_TRUE(host_->SendFrame("global_agent.invoke",
                                 {{"runId", run},        {"globalAgentId", "agent-c"}, {"globalAgentName", "Ann"},
                                  {"channelId", "ch-1"}, {"messageId", "m-" + run},    {"userContent", "open it"},
                                  {"providerId", ""},    {"baseUrl", ""},              {"modelId", ""},
                                  {"apiKeyEnv", ""},     {"runtime", "claude_code"},   {"systemPrompt", ""},
                                  {"tools", Json::array()}},
                                 conn_));
    auto close = host_->WaitFrame(
        [run](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == run; },
        kWait);
    EXPECT_TRUE(close) << daemon_->Log();
    auto log = base::ReadFile(dir_ + "/claude.log");
    if (!log.ok()) return Json();
    std::istringstream lines(*log);
    Json last;
    for (std::string line; std::getline(lines, line);) last = Json::parse(line, nullptr, false);
    return last.is_object() ? last["mcp"] : Json();
  }

  int conn_ = 0;
  std::string home_, project_;
};

Json OpenCall(const Json& path) { return {{"name", "kv_open_in_files"}, {"arguments", {{"path", path}}}}; }

TEST_F(OpenInFiles, PathsAreJudgedWhereTheyLead) {
  const std::string outside = " is outside this session's folder (" + project_ + "); the Files page shows only that folder";
  struct Case {
    Json path;
    std::string refused;  // the error's text; empty: opened
  };
  const std::vector<Case> cases = {
      {"docs", ""},
      {"sub/id_rsa", ""},
      {"link_ssh/id_rsa", "link_ssh/id_rsa" + outside},
      {"link_ssh", "link_ssh" + outside},
      {"link_etc/passwd", "link_etc/passwd" + outside},
      {"key", "key" + outside},
      {"up/proj/../.ssh", "up/proj/../.ssh" + outside},
      {"~/.ssh/id_rsa", "~/.ssh/id_rsa" + outside},
      // Whether a path outside exists is not told.
      {"../no-such-file", "../no-such-file" + outside},
      {5, "path must be a string"},
      {Json::object(), "path must be a string"},
      {Json::array({"docs"}), "path must be a string"},
      {nullptr, "path must be a string"},
  };
  Json calls = Json::array();
  for (const Case& c : cases) calls.push_back(OpenCall(c.path));
  // The permission check of the same run follows the same links.
  calls.push_back({{"name", "kv_permission"},
                   {"arguments", {{"tool_name", "Read"}, {"input", {{"file_path", project_ + "/link_ssh/id_rsa"}}}}}});
  Json answers = RunCalling("run-1", calls);
  ASSERT_TRUE(answers.is_array() && answers.size() == calls.size()) << answers.dump() << daemon_->Log();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path.dump());
    const Json& a = answers[i];
    if (cases[i].refused.empty()) {
      EXPECT_TRUE(a.contains("result")) << a.dump();
      EXPECT_NE(a.dump().find("opened"), std::string::npos) << a.dump();
    } else {
      ASSERT_TRUE(a.contains("error")) << a.dump();
      EXPECT_EQ(a["error"]["code"], -32602) << a.dump();
      EXPECT_NE(a["error"]["data"].dump().find(cases[i].refused), std::string::npos) << a.dump();
    }
  }
  EXPECT_NE(answers.back().dump().find("blocked folder (" + home_ + "/.ssh)"), std::string::npos)
      << answers.back().dump();
  // Only the two opened paths posted a card.
  int cards = 0;
  for (const auto& r : host_->Requests()) cards += r.path == "/api/chat/channels/ch-1/messages/agent" &&
                                                   r.body.find("zt_open_files") != std::string::npos;
  EXPECT_EQ(cards, 2);

  // A folder swapped for a link after it was opened is judged anew.
  std::filesystem::remove_all(project_ + "/sub");
  std::filesystem::create_directory_symlink(home_ + "/.ssh", project_ + "/sub");
  answers = RunCalling("run-2", Json::array({OpenCall("sub/id_rsa")}));
  ASSERT_TRUE(answers.is_array() && answers.size() == 1) << answers.dump() << daemon_->Log();
  EXPECT_NE(answers[0].dump().find("sub/id_rsa" + outside), std::string::npos) << answers[0].dump();
}

}  // namespace
