// A round end to end through the real corund and the real Claude Code as the
// round's worker: the round host's wake, a wake continuing the round for
// agent A, A's run answering with a worker-emit object on the loopback
// Messages API, the daemon's worker emit handed back in as the hosted
// service does, the round step's frames, and the host's halt. Skips only
// when Claude Code is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "providers/store.h"
#include "testhost/chat_completions_api.h"
#include "testhost/messages_api.h"

namespace {

using namespace std::chrono_literals;
using testhost::Json;

// A real agent program on a loaded machine.
constexpr auto kWait = std::chrono::milliseconds(120000);

std::string RealClaude() {
  if (const char* env = std::getenv("CORUND_CLAUDE_BIN"); env && *env) return env;
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/claude-code/bin/claude";
}

TEST(CorundRoundsClaude, ARoundRunsThroughAClaudeCodeWorker) {
  if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
  const std::string claude = RealClaude();
  if (::access(claude.c_str(), X_OK) != 0) GTEST_SKIP() << "Claude Code is not installed at " << claude;
  auto h = testhost::TestHost::Start();
  ASSERT_TRUE(h.ok()) << h.error().Message();
  auto& host = **h;
  host.ScriptAgentReplies();
  host.Script("GET", "/api/chat/global-agents/agent-a",
              testhost::Response::Json(200, {{"slug", "ann"},
                                             {"name", "Ann"},
                                             {"runtime", "claude_code"},
                                             {"providerBaseUrl", host.URL()}}));

  char t[] = "/tmp/corund-rounds-claude-XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string dir = t;
  ASSERT_FALSE(base::MkdirAll(dir + "/config/kelvane"));
  ASSERT_FALSE(base::MkdirAll(dir + "/data"));
  // The manager's meta-call goes to the host's chat-completions endpoint.
  auto store = providers::Store::OpenAt(dir + "/config/kelvane");
  ASSERT_TRUE(store.ok()) << store.error().Message();
  providers::Provider p;
  p.ID = "loop";
  p.Name = "Loop";
  p.BaseURL = host.URL() + "/v1";
  p.APIStyle = "openai";
  p.APIKey = "sk-loop";
  p.ModelID = "manager-model";
  ASSERT_FALSE((*store)->Add(p));
  ASSERT_FALSE(base::WriteFileAtomic(dir + "/orchestrator.yaml",
                                     "orchestrator:\n  enabled: true\n  llm:\n    provider_id: loop\n"));
  ASSERT_FALSE(base::WriteFileAtomic(dir + "/manager.yaml", "manager:\n  gamma_success: 0.9\n"));
  ASSERT_FALSE(base::WriteFileAtomic(dir + "/data/threshold.json", R"({"cosine_threshold":0})"));

  // A's answer is its worker emit; the manager then halts the round.
  testhost::MessagesAPI worker(host);
  worker.Push(testhost::MessagesAPI::TextTurn(
      R"({"s_q":"a review of the plan","s_k":"a release plan","m_pub":"Plan: ship on Friday.","m_priv":{}})"));
  testhost::ChatCompletionsAPI manager(host);
  manager.Push(testhost::ChatCompletionsAPI::TextReply(
      R"({"y":true,"c_task":"","confidence":0.95,"reason":"converged","pending":""})"));

  const std::string path = std::filesystem::path(claude).parent_path().string() + ":/usr/bin:/bin";
  conntest::DaemonProcess d(host.URL(), "ticket-1", {"--heartbeat", "1s"},
                            {{"CORUND_DATA_DIR", dir + "/data"},
                             {"PATH", path},
                             {"ANTHROPIC_API_KEY", "dummy"},
                             {"XDG_CONFIG_HOME", dir + "/config"},
                             {"CORUND_ORCHESTRATOR_CONFIG", dir + "/orchestrator.yaml"},
                             {"CORUND_MANAGER_CONFIG", dir + "/manager.yaml"},
                             {"CORUND_LOG_LEVEL", "debug"}});
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(host.WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait)) << d.Log();

  // The round host's wake, expecting one emit.
  ASSERT_TRUE(host.SendFrame("global_agent.wake", {{"channelId", "ch-1"},
                                                   {"messageId", "msg-1"},
                                                   {"traceId", "trace-host"},
                                                   {"authorId", "u-1"},
                                                   {"authorKind", "human"},
                                                   {"text", "Plan the release"},
                                                   {"messageCount", 1},
                                                   {"createdAt", 0},
                                                   {"roundHost", true},
                                                   {"roundId", 61},
                                                   {"cTask", "plan the release"},
                                                   {"expectedEmits", 1}}));
  ASSERT_TRUE(d.WaitLog("\"msg\":\"round_supervisor.open\"", kWait)) << d.Log();

  // The round goes on for A: no message id, no text.
  ASSERT_TRUE(host.SendFrame("global_agent.wake", {{"channelId", "ch-1"},
                                                   {"messageId", ""},
                                                   {"traceId", "trace-a"},
                                                   {"authorId", "u-1"},
                                                   {"authorKind", "human"},
                                                   {"text", ""},
                                                   {"messageCount", 1},
                                                   {"createdAt", 0},
                                                   {"roundId", 61},
                                                   {"globalAgentId", "agent-a"}}));

  // The worker emit comes out of A's run; the host hands it back in.
  auto emit = host.WaitFrame(testhost::TypeIs("global_agent.descriptor_emit"), kWait);
  ASSERT_TRUE(emit) << d.Log();
  EXPECT_EQ(emit->payload["agentId"], "agent-a");
  EXPECT_EQ(emit->payload["roundId"], 61);
  EXPECT_EQ(emit->payload["sqText"], "a review of the plan");
  ASSERT_TRUE(host.SendFrame("global_agent.descriptor_emit", emit->payload));

  auto done = host.WaitFrame(testhost::TypeIs("global_agent.round_done"), kWait);
  ASSERT_TRUE(done) << d.Log();
  std::vector<testhost::Frame> adjacency, steps;
  for (const auto& f : host.Frames()) {
    if (f.type == "global_agent.round_adjacency") adjacency.push_back(f);
    if (f.type == "global_agent.round_context" || f.type == "global_agent.round_done") steps.push_back(f);
  }
  ASSERT_EQ(adjacency.size(), 1u) << d.Log();
  ASSERT_EQ(steps.size(), 1u) << d.Log();
  EXPECT_LT(adjacency[0].seq, done->seq);
  EXPECT_EQ(done->payload["roundId"], 61);
  EXPECT_EQ(done->payload["y"], true);
  EXPECT_EQ(done->payload["reason"], "converged");
  EXPECT_EQ(done->payload["tMaxHit"], false);
  // S_global carried A's public message.
  auto meta = host.WaitRequest(testhost::PathIs("/v1/chat/completions"), kWait);
  ASSERT_TRUE(meta);
  EXPECT_NE(Json::parse(meta->body)["messages"][1]["content"].get<std::string>().find("Plan: ship on Friday."),
            std::string::npos);

  // The host's own round_done halts the round in the supervisor.
  ASSERT_TRUE(host.SendFrame("global_agent.round_done", {{"channelId", "ch-1"},
                                                         {"roundId", 61},
                                                         {"y", true},
                                                         {"confidence", 0.95},
                                                         {"tMaxHit", false},
                                                         {"emittedAt", "2026-12-15T00:00:00Z"}}));
  ASSERT_TRUE(d.WaitLog("\"msg\":\"round_supervisor.halt\"", kWait)) << d.Log();
  ASSERT_TRUE(host.SendFrame("global_agent.descriptor_emit", emit->payload));
  ASSERT_TRUE(d.WaitLog("round_supervisor.emit_on_halted_round", kWait)) << d.Log();

  d.Signal(SIGINT);
  EXPECT_EQ(d.WaitExit(kWait), 0) << d.Log();
  std::filesystem::remove_all(dir);
}

}  // namespace
