// The folders an agent's run writes to, through the real corund with a
// stand-in for Claude Code: the folder of a run's files (prompt, MCP
// servers, settings) is refused when it is a link or another user's (the
// run goes on without them and nothing is written through the link) and
// tightened when others may read it; a home folder whose name is not UTF-8
// still runs the agent, and the daemon serves on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"
#include "connection/stand_in_claude.h"
#include "connection/stand_in_daemon_test.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using conntest::kWait;
using testhost::Json;
using testhost::TestHost;

class RunFolders : public conntest::StandInDaemonTest {
 protected:
  void SetUp() override {
    StandInDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(conntest::WriteStandInClaude(dir_ + "/bin", "FAKE_CLAUDE_LOG='" + dir_ + "/claude.log'"));
  }
  void Start(std::map<std::string, std::string> env) {
    env["PATH"] = dir_ + "/bin:/usr/bin:/bin";
    // The bridge is on, so a run wants its chat-tool file in the folder.
    daemon_ = std::make_unique<DaemonProcess>(host_->URL(), "ticket-1",
                                              std::vector<std::string>{"--heartbeat", "1s", "--mcp-port", "0"}, env);
    ASSERT_TRUE(daemon_->started());
    auto conn = host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait);
    ASSERT_TRUE(conn) << daemon_->Log();
    conn_ = conn->id;
  }

  // An invoked Claude Code run whose answer comes back; its close status.
  std::string Invoke(const std::string& run) {
    EXPECT_TRUE(host_->SendFrame("global_agent.invoke",
                                 {{"runId", run},         {"globalAgentId", "agent-c"}, {"globalAgentName", "Ann"},
                                  {"channelId", "ch-1"},  {"messageId", "m-" + run},    {"userContent", "hello"},
                                  {"providerId", ""},     {"baseUrl", ""},              {"modelId", ""},
                                  {"apiKeyEnv", ""},      {"runtime", "claude_code"},   {"systemPrompt", ""},
                                  {"tools", Json::array()}},
                                 conn_));
    auto close = host_->WaitFrame(
        [run](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == run; },
        kWait);
    if (!close) return "no run.close";
    return close->payload.value("status", "");
  }

  // The argv of the stand-in's last start.
  Json LastArgv() {
    auto log = base::ReadFile(dir_ + "/claude.log");
    if (!log.ok() || log->empty()) return Json();
    std::string text = *log;
    text.pop_back();
    return Json::parse(text.substr(text.rfind('\n') + 1), nullptr, false)["argv"];
  }
  static std::string ArgAfter(const Json& argv, const std::string& flag) {
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag) return argv[i + 1];
    return "";
  }

  int conn_ = 0;
};

// One daemon, its state folder changed between runs: each run's files lie
// in a folder of its own there, removed after the run; a link, a folder
// made anew in its place and another user's folder are refused (the run
// fails and says why, nothing is written), an open mode is tightened and
// the folder used.
TEST_F(RunFolders, RunFolderRefusesLinksAndOthersAndTightensItsMode) {
  Start({});
  EXPECT_EQ(Invoke("run-first"), "succeeded") << daemon_->Log();
  const std::string first = ArgAfter(LastArgv(), "--mcp-config");
  ASSERT_FALSE(first.empty()) << LastArgv();
  const std::string own = first.substr(0, first.rfind('/'));
  const std::string folder = own.substr(0, own.rfind('/'));
  EXPECT_EQ(own.substr(folder.size() + 1).rfind("start-", 0), 0u) << own;
  EXPECT_FALSE(base::FileExists(own)) << "the run's own folder outlived the run";
  const std::string saved = dir_ + "/saved", elsewhere = dir_ + "/elsewhere";
  ASSERT_FALSE(base::MkdirAll(elsewhere));
  // A run's own folder, or a run's file.
  auto entries = [](const std::string& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      n += name.rfind("start-", 0) == 0 || name.rfind("claude-", 0) == 0;
    }
    return n;
  };

  // A link to a folder of someone's choosing, then a folder made anew.
  ASSERT_EQ(::rename(folder.c_str(), saved.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
  EXPECT_NE(Invoke("run-link"), "succeeded") << daemon_->Log();
  EXPECT_TRUE(daemon_->WaitLog("the state folder " + folder + " was replaced", kWait)) << daemon_->Log();
  EXPECT_EQ(entries(elsewhere), 0) << "a run's file was written through the link";
  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_FALSE(base::MkdirAll(folder, 0700));
  EXPECT_NE(Invoke("run-anew"), "succeeded") << daemon_->Log();
  EXPECT_EQ(entries(folder), 0) << "a run's file was written into the folder made anew";
  std::filesystem::remove_all(folder);
  ASSERT_EQ(::rename(saved.c_str(), folder.c_str()), 0);

  // Another user's folder; only root can make one.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const int before = entries(folder);
    EXPECT_NE(Invoke("run-other"), "succeeded") << daemon_->Log();
    EXPECT_TRUE(daemon_->WaitLog("the state folder " + folder + " belongs to another user", kWait))
        << daemon_->Log();
    EXPECT_EQ(entries(folder), before);
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  }

  // The user's own folder, readable by others: tightened, then used.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(Invoke("run-open"), "succeeded") << daemon_->Log();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ArgAfter(LastArgv(), "--mcp-config").rfind(folder + "/start-", 0), 0u) << LastArgv();
}

// A home folder whose name is not UTF-8 (the per-run folder then lies
// under it, and its path goes into the run's JSON files): the run answers,
// and the daemon serves the next one.
TEST_F(RunFolders, NonUtf8HomeRunsTheAgent) {
  const std::string home = dir_ + "/home-\xff\xfe-\xc3";
  ASSERT_FALSE(base::MkdirAll(home));
  Start({{"HOME", home}, {"XDG_RUNTIME_DIR", ""}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}});
  EXPECT_EQ(Invoke("run-home-1"), "succeeded") << daemon_->Log();
  // The stand-in's log is not JSON this test can read (its argv holds the
  // name's bytes as lone surrogates), so the chat-tool file is looked for
  // in its text: it was written under the home folder.
  auto log = base::ReadFile(dir_ + "/claude.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("\"--mcp-config\", \"" + dir_ + "/home-"), std::string::npos) << *log;
  auto post = host_->WaitRequest(testhost::PathIs("/api/chat/channels/ch-1/messages/agent"), kWait);
  ASSERT_TRUE(post) << daemon_->Log();
  EXPECT_NE(Json::parse(post->body)["content"].get<std::string>().find("echo: "), std::string::npos) << post->body;
  EXPECT_EQ(Invoke("run-home-2"), "succeeded") << daemon_->Log();
  EXPECT_FALSE(daemon_->WaitExit(100ms)) << daemon_->Log();
}

}  // namespace
