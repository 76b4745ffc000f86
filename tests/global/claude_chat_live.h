// The fixture of tests that run an invoked agent through `corund start`
// and the real Claude Code, pointed at the test host's loopback Messages
// API: the daemon with its standard input held, the agent's settings, the
// invoke frame and what the run left with the host.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "global/real_claude.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace globaltest {

using conntest::DaemonProcess;
using testhost::Json;
using testhost::MessagesAPI;

inline const std::string kChannel = "22222222-2222-4222-8222-222222222222";
inline const std::string kAgent = "agent-live";

inline std::string Tool(const std::string& name) { return "mcp__kelvane-chat-bridge__" + name; }

class ClaudeChatLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
    if (::access(RealClaude().c_str(), X_OK) != 0) GTEST_SKIP() << "Claude Code is not installed at " << RealClaude();
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    api_ = std::make_unique<MessagesAPI>(*host_);
    host_->ScriptAgentReplies(200, "m-1");
    char t[] = "/tmp/corund-claude-chat-XXXXXX";
    dir_ = ::mkdtemp(t);
  }
  void TearDown() override {
    daemon_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The daemon with its standard input held and the bridge on a free port;
  // the agent program finds the loopback API through its own settings, as a
  // signed-in user's program is configured.
  void Start(std::map<std::string, std::string> extra_env = {}) {
    const std::string claude_config = dir_ + "/claude";
    std::filesystem::create_directories(claude_config);
    Json settings = {{"env", {{"ANTHROPIC_BASE_URL", host_->URL()}, {"ANTHROPIC_API_KEY", "dummy"}}}};
    std::ofstream(claude_config + "/settings.json") << settings.dump();
    const std::string path = std::filesystem::path(RealClaude()).parent_path().string() + ":/usr/bin:/bin";
    daemon_ = std::make_unique<DaemonProcess>(
        host_->URL(), "ticket-1", std::vector<std::string>{"--heartbeat", "1s", "--mcp-port", "0", "--label", "desk"},
        Env(path, claude_config, std::move(extra_env)),
        /*stdin_pipe=*/true);
    ASSERT_TRUE(daemon_->started());
    // Agent runs read only the project's settings ("project,local"); the
    // one-shot calls read the user's.
    const std::string project_claude = daemon_->dir() + "/project/.claude";
    std::filesystem::create_directories(project_claude);
    std::ofstream(project_claude + "/settings.local.json") << settings.dump();
    auto conn = host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kLiveWait);
    ASSERT_TRUE(conn) << daemon_->Log();
    bearer_ = conn->bearer;
  }

  void Invoke(const std::string& run, const std::string& text) {
    ASSERT_TRUE(host_->SendFrame("global_agent.invoke", {{"runId", run},
                                                         {"globalAgentId", kAgent},
                                                         {"globalAgentName", "Ada"},
                                                         {"channelId", kChannel},
                                                         {"messageId", "msg-" + run},
                                                         {"userContent", text},
                                                         {"providerId", ""},
                                                         {"baseUrl", ""},
                                                         {"modelId", ""},
                                                         {"apiKeyEnv", ""},
                                                         {"runtime", "claude_code"},
                                                         {"systemPrompt", ""},
                                                         {"tools", Json::array()}}));
  }
  std::optional<testhost::Frame> CloseOf(const std::string& run) {
    return host_->WaitFrame(
        [run](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == run; },
        kLiveWait);
  }
  // The chat posts of the run, in arrival order.
  std::vector<Json> PostsOf(const std::string& run) {
    std::vector<Json> out;
    for (const auto& r : host_->Requests()) {
      if (r.path != "/api/chat/channels/" + kChannel + "/messages/agent") continue;
      Json body = Json::parse(r.body, nullptr, false);
      if (body.value("agent_run_id", "") == run) out.push_back(body);
    }
    return out;
  }
  // The streamed model calls whose system text holds `marker`.
  std::vector<Json> ModelCallsWith(const std::string& marker) {
    std::vector<Json> out;
    for (const auto& r : host_->Requests()) {
      if (r.path != "/v1/messages") continue;
      Json body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("stream", false) && body["system"].dump().find(marker) != std::string::npos)
        out.push_back(body);
    }
    return out;
  }

  static std::map<std::string, std::string> Env(const std::string& path, const std::string& claude_config,
                                                std::map<std::string, std::string> extra) {
    // A test's own PATH entries (a stand-in program's folder) come first.
    extra["PATH"] = extra.count("PATH") ? extra["PATH"] + ":" + path : path;
    extra["CLAUDE_CONFIG_DIR"] = claude_config;
    extra["CORUND_SESSION_COOKIE"] = "cookie-1";
    return extra;
  }

  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<MessagesAPI> api_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string dir_, bearer_;
};

}  // namespace globaltest
