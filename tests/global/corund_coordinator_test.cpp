// `coordinator.select` through the real corund against the test host: the
// coordinator agent's record comes from the host, its provider from the
// local provider store, and its model is the test host's loopback
// chat-completions or Messages endpoint, scripted per case. Every request
// is answered with one `coordinator.select_resp`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "connection/corund_host_test.h"
#include "testhost/chat_completions_api.h"
#include "testhost/messages_api.h"

namespace {

using namespace std::chrono_literals;
using conntest::kWait;
// A real agent program on a loaded machine.
constexpr auto kRunWait = std::chrono::milliseconds(120000);
using testhost::Json;

const char* kSystem =
    "You are the coordinator of a group chat of AI agents and one human. You read the conversation and choose "
    "which agent(s) should answer the newest message. You never answer the message yourself.";

Json Candidates() {
  return Json::array({{{"agentId", "a-writer"}, {"slug", "writer"}, {"name", "Writer"}},
                      {{"agentId", "a-rev"}, {"slug", "reviewer"}, {"description", "Reviews drafts"}}});
}

Json Select(const std::string& request_id, const std::string& coordinator) {
  return {{"requestId", request_id},   {"coordinatorAgentId", coordinator}, {"channelId", "ch-1"},
          {"messageId", "msg-1"},      {"text", "Draft the release note"},  {"candidates", Candidates()},
          {"maxAnswers", 0}};
}

class CorundCoordinator : public conntest::CorundHostTest {
 protected:
  void SetUp() override {
    CorundHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char t[] = "/tmp/corund-coordinator-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    config_ = t;
  }
  void TearDown() override {
    if (!config_.empty()) std::filesystem::remove_all(config_);
  }

  // One record in the local provider store the daemon will read.
  void AddProvider(const std::string& id, const std::string& base_url, const std::string& style,
                   const std::string& key_env) {
    std::string cmd = "XDG_CONFIG_HOME='" + config_ + "' HOME='" + config_ + "' '" + conntest::CorundBinary() +
                      "' providers add --id " + id + " --name " + id + " --base-url '" + base_url +
                      "' --api-style " + style + " --api-key-env " + key_env + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  void AgentRow(const std::string& agent, const Json& row) {
    host_->Script("GET", "/api/chat/global-agents/" + agent, testhost::Response::Json(200, row));
  }

  std::unique_ptr<conntest::DaemonProcess> Start(std::map<std::string, std::string> env = {}) {
    env["XDG_CONFIG_HOME"] = config_;
    auto d = StartDaemon({"--heartbeat", "10s"}, env);
    EXPECT_TRUE(AnyAttested()) << d->Log();
    return d;
  }

  // The answer to one request.
  std::optional<Json> Ask(const Json& request) {
    if (!host_->SendFrame("coordinator.select", request)) return std::nullopt;
    const std::string id = request["requestId"];
    auto f = host_->WaitFrame(
        [id](const testhost::Frame& f) {
          return f.type == "coordinator.select_resp" && f.payload.value("requestId", "") == id;
        },
        kWait);
    if (!f) return std::nullopt;
    return f->payload;
  }

  std::vector<testhost::Request> ModelCalls(const std::string& path) {
    std::vector<testhost::Request> out;
    for (auto& r : host_->Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  std::string config_;
};

TEST_F(CorundCoordinator, ProviderModelChoosesWithNotesAndFailuresAreAnswered) {
  testhost::ChatCompletionsAPI openai(*host_);
  testhost::MessagesAPI anthropic(*host_);
  AddProvider("loop", host_->URL() + "/v1/", "openai", "COORD_API_KEY");
  AddProvider("loop-anth", host_->URL(), "anthropic", "COORD_API_KEY");
  AddProvider("nokey", host_->URL(), "openai", "UNSET_COORD_API_KEY");
  AgentRow("a-coord", {{"slug", "coord"}, {"runtime", "opencode"}, {"providerId", "loop"}, {"modelId", "m-coord"}});
  AgentRow("a-anth", {{"slug", "anth"}, {"runtime", "opencode"}, {"providerId", "loop-anth"}, {"modelId", "m-a"}});
  AgentRow("a-nokey", {{"slug", "nk"}, {"runtime", "opencode"}, {"providerId", "nokey"}, {"modelId", "m"}});
  host_->Script("GET", "/api/chat/global-agents/ghost", testhost::Response::Json(404, {{"error", "not found"}}));
  auto d = Start({{"COORD_API_KEY", "sk-coord-1"}});

  // Thinking, prose around the JSON, "@" and another case, a padded why.
  openai.Push(testhost::ChatCompletionsAPI::TextReply(
      "<think>{\"agents\":[\"reviewer\"]}</think>Here you go: {\"agents\":[\"@Writer\"],\"notes\":{\"writer\":"
      "\"Draft it from the changelog\",\"reviewer\":\"not chosen\"},\"why\":\"  the writer drafts  \"} done"));
  auto ok = Ask(Select("r-ok", "a-coord"));
  ASSERT_TRUE(ok) << d->Log();
  EXPECT_EQ(*ok, Json({{"requestId", "r-ok"},
                       {"chosen", {"a-writer"}},
                       {"reason", "the writer drafts"},
                       {"notes", {{"a-writer", "Draft it from the changelog"}}}}));
  auto calls = ModelCalls("/v1/chat/completions");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer sk-coord-1");
  Json body = Json::parse(calls[0].body);
  EXPECT_EQ(body["model"], "m-coord");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0], Json({{"role", "system"}, {"content", kSystem}}));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_EQ(body["messages"][1]["content"].get<std::string>().rfind(
                "The agents in this channel — their roles, the connectors they can use and their skills:\n"
                "@writer\n@reviewer — Reviews drafts\n\nThe new message to answer:\nDraft the release note\n",
                0),
            0u);
  auto ok_log = conntest::LogRecords(d->Log(), "coordinator.select ok");
  ASSERT_EQ(ok_log.size(), 1u) << d->Log();
  EXPECT_EQ(ok_log[0]["chosen"], Json::array({"a-writer"}));
  EXPECT_EQ(ok_log[0]["coordinator"], "a-coord");
  EXPECT_EQ(ok_log[0]["channel_id"], "ch-1");
  EXPECT_TRUE(ok_log[0]["elapsed"].is_number());

  // Unknown handles twice: asked once more, then an error answer.
  openai.Push(testhost::ChatCompletionsAPI::TextReply(R"({"agents":["ghost"]})"));
  openai.Push(testhost::ChatCompletionsAPI::TextReply(R"({"agents":["phantom"]})"));
  auto twice = Ask(Select("r-twice", "a-coord"));
  ASSERT_TRUE(twice) << d->Log();
  EXPECT_EQ(*twice, Json({{"requestId", "r-twice"},
                          {"error", "the coordinator did not choose a valid agent after a retry: the reply named no "
                                    "known agent"}}));
  calls = ModelCalls("/v1/chat/completions");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(Json::parse(calls[2].body)["messages"][1]["content"].get<std::string>().find(
                "Your previous reply was:\n{\"agents\":[\"ghost\"]}\n\nYou did not choose a valid agent."),
            std::string::npos);

  // An error status with a long body: the first 4096 bytes of it.
  openai.Push(testhost::Response::Text(503, std::string(6000, 'e')));
  auto status = Ask(Select("r-503", "a-coord"));
  ASSERT_TRUE(status) << d->Log();
  EXPECT_EQ((*status)["error"], "llm call status 503: " + std::string(4096, 'e'));
  EXPECT_FALSE(status->contains("chosen"));

  // The Anthropic style, one string in place of a list.
  anthropic.PushReply(testhost::MessagesAPI::TextReply(R"({"agents":"reviewer","reason":"needs review"})"));
  auto anth = Ask(Select("r-anth", "a-anth"));
  ASSERT_TRUE(anth) << d->Log();
  EXPECT_EQ(*anth, Json({{"requestId", "r-anth"}, {"chosen", {"a-rev"}}, {"reason", "needs review"}}));
  auto anth_calls = ModelCalls("/v1/messages");
  ASSERT_EQ(anth_calls.size(), 1u);
  EXPECT_EQ(anth_calls[0].Header("x-api-key"), "sk-coord-1");
  EXPECT_EQ(Json::parse(anth_calls[0].body)["system"], kSystem);

  // Agents the daemon cannot ask.
  auto ghost = Ask(Select("r-ghost", "ghost"));
  ASSERT_TRUE(ghost) << d->Log();
  EXPECT_EQ(*ghost, Json({{"requestId", "r-ghost"}, {"error", "coordinator agent is unknown to this corund"}}));
  auto nokey = Ask(Select("r-nokey", "a-nokey"));
  ASSERT_TRUE(nokey) << d->Log();
  EXPECT_EQ(*nokey,
            Json({{"requestId", "r-nokey"}, {"error", "coordinator model not callable for runtime \"opencode\""}}));
  auto failed = conntest::LogRecords(d->Log(), "coordinator.select failed");
  ASSERT_EQ(failed.size(), 4u) << d->Log();
  EXPECT_EQ(failed[3]["err"], "coordinator model not callable for runtime \"opencode\"");
  EXPECT_EQ(failed[3]["message_id"], "msg-1");
  // The key went only to the model endpoints, never into the log.
  EXPECT_EQ(d->Log().find("sk-coord-1"), std::string::npos);
}

TEST_F(CorundCoordinator, RouterPromptIsRelayedWithinItsTimeLimit) {
  // The model on a host of its own: a held answer holds up that host's one
  // thread, and the daemon's host must stay free to take the answer frame.
  auto model_host = testhost::TestHost::Start();
  ASSERT_TRUE(model_host.ok());
  testhost::ChatCompletionsAPI openai(**model_host);
  AddProvider("loop", (*model_host)->URL(), "openai", "COORD_API_KEY");
  AgentRow("a-coord", {{"slug", "coord"}, {"runtime", "opencode"}, {"providerId", "loop"}, {"modelId", "m"}});
  auto d = Start({{"COORD_API_KEY", "sk-coord-2"}});

  Json relay = Select("r-relay", "a-coord");
  relay["routerPrompt"] = "route: who answers?";
  relay["routerSystem"] = "You route.";
  openai.Push(testhost::ChatCompletionsAPI::TextReply(std::string(20000, 'x')));
  auto raw = Ask(relay);
  ASSERT_TRUE(raw) << d->Log();
  EXPECT_EQ(*raw, Json({{"requestId", "r-relay"}, {"raw", std::string(4096, 'x')}}));
  Json body = Json::parse((*model_host)->Requests().back().body);
  EXPECT_EQ(body["messages"][0]["content"], "You route.");
  EXPECT_EQ(body["messages"][1]["content"], "route: who answers?");

  // A model that hangs past the relay's 2 s.
  relay["requestId"] = "r-slow";
  relay["timeoutMs"] = 2000;
  openai.Push(testhost::ChatCompletionsAPI::TextReply("late"), 6000ms);
  const auto start = std::chrono::steady_clock::now();
  auto slow = Ask(relay);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(slow) << d->Log();
  EXPECT_EQ((*slow)["error"].get<std::string>().rfind("http call: ", 0), 0u) << *slow;
  EXPECT_LT(took, 5500ms);
  EXPECT_GE(took, 1900ms);

  // A prompt of blanks takes the relay path and is refused there.
  relay["requestId"] = "r-blank";
  relay["routerPrompt"] = "   ";
  relay.erase("timeoutMs");
  auto blank = Ask(relay);
  ASSERT_TRUE(blank) << d->Log();
  EXPECT_EQ(*blank, Json({{"requestId", "r-blank"}, {"error", "no router prompt"}}));
}


// The Claude Code program as the coordinator's model: a signed-in Claude
// Code agent (no provider of its own, no base URL) is asked through
// `claude -p` with "haiku"; one whose provider has no client falls back to
// the program with its own model. The program is pointed at the test host's
// Messages API through the env block of its settings, as a user's own
// configuration would.
class CorundCoordinatorClaude : public CorundCoordinator {
 protected:
  static std::string RealClaude() {
    if (const char* env = std::getenv("CORUND_CLAUDE_BIN"); env && *env) return env;
    const char* peers = std::getenv("CORUND_PEERS_DIR");
    return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/claude-code/bin/claude";
  }
  void SetUp() override {
    if (::access(RealClaude().c_str(), X_OK) != 0) GTEST_SKIP() << "Claude Code is not installed at " << RealClaude();
    CorundCoordinator::SetUp();
  }
  std::unique_ptr<conntest::DaemonProcess> StartWithClaude() {
    const std::string claude_config = config_ + "/claude";
    std::filesystem::create_directories(claude_config);
    Json settings = {{"env", {{"ANTHROPIC_BASE_URL", host_->URL()}, {"ANTHROPIC_API_KEY", "dummy"}}}};
    std::ofstream(claude_config + "/settings.json") << settings.dump();
    auto d = Start({{"CLAUDE_CONFIG_DIR", claude_config},
                    {"PATH", std::filesystem::path(RealClaude()).parent_path().string() + ":/usr/bin:/bin"}});
    // Agent runs read only the project's settings.
    std::filesystem::create_directories(d->dir() + "/project/.claude");
    std::ofstream(d->dir() + "/project/.claude/settings.local.json") << settings.dump();
    return d;
  }
  // The streamed model calls the program made whose system text is the
  // coordinator's.
  std::vector<Json> CoordinatorCalls() {
    std::vector<Json> out;
    for (auto& r : ModelCalls("/v1/messages")) {
      Json body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("stream", false) && body.dump().find("You are the coordinator of a group chat") !=
                                                                  std::string::npos)
        out.push_back(body);
    }
    return out;
  }
};

TEST_F(CorundCoordinatorClaude, SignedInClaudeCodeAgentIsAskedThroughTheProgram) {
  testhost::MessagesAPI api(*host_);
  AgentRow("a-claude", {{"slug", "claude-coord"}, {"runtime", "claude_code"}});
  AgentRow("a-fallback",
           {{"slug", "fb"}, {"runtime", "claude_code"}, {"providerId", "gone"}, {"modelId", "claude-sonnet-4-5"}});
  auto d = StartWithClaude();

  api.Push(testhost::MessagesAPI::TextTurn(
      R"({"agents":["reviewer"],"notes":{"reviewer":"Check the wording"},"why":"it needs a review"})"));
  auto picked = Ask(Select("r-claude", "a-claude"));
  ASSERT_TRUE(picked) << d->Log();
  EXPECT_EQ(*picked, Json({{"requestId", "r-claude"},
                           {"chosen", {"a-rev"}},
                           {"reason", "it needs a review"},
                           {"notes", {{"a-rev", "Check the wording"}}}}))
      << d->Log();
  auto calls = CoordinatorCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0]["model"].get<std::string>().find("haiku"), std::string::npos) << calls[0]["model"];
  EXPECT_NE(calls[0]["messages"].dump().find("Draft the release note"), std::string::npos);

  // The host's wake frame for the message carries the pick: the chosen
  // agent wakes as the coordinator's pick, with its note in the prompt, and
  // answers in the channel.
  AgentRow("a-rev", {{"slug", "reviewer"}, {"name", "Rita"}, {"runtime", "claude_code"}});
  host_->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Json(201, {{"id", "m"}}));
  api.Push(testhost::MessagesAPI::TextTurn("The wording reads well."));
  ASSERT_TRUE(host_->SendFrame("global_agent.wake", {{"channelId", "ch-1"},
                                                     {"messageId", "msg-1"},
                                                     {"traceId", "trace-pick"},
                                                     {"authorId", "u-1"},
                                                     {"authorKind", "human"},
                                                     {"globalAgentId", "a-rev"},
                                                     {"text", "Draft the release note"},
                                                     {"messageCount", 1},
                                                     {"candidates", Candidates()},
                                                     {"chosenResponders", (*picked)["chosen"]},
                                                     {"coordinatorAgentId", "a-claude"},
                                                     {"coordinatorSlug", "claude-coord"},
                                                     {"coordinatorNotes", (*picked)["notes"]},
                                                     {"createdAt", 0}}));
  auto answer = host_->WaitRequest(testhost::PathIs("/api/chat/channels/ch-1/messages/agent"), kRunWait);
  ASSERT_TRUE(answer) << d->Log();
  EXPECT_EQ(Json::parse(answer->body)["content"], "The wording reads well.");
  EXPECT_EQ(Json::parse(answer->body)["agent_run_id"], "trace-pick");
  bool note_in_prompt = false;
  for (const auto& r : ModelCalls("/v1/messages"))
    note_in_prompt = note_in_prompt ||
                     r.body.find("The channel's coordinator picked you to answer this message. It does not need to "
                                 "@-mention you. The router's note for you: Check the wording") != std::string::npos;
  EXPECT_TRUE(note_in_prompt);
  auto decided = conntest::LogRecords(d->Log(), "classifier.responder.decided");
  ASSERT_FALSE(decided.empty()) << d->Log();
  EXPECT_EQ(decided[0]["reason"], "coordinator_pick") << decided[0];

  // The fallback runs the program with the agent's own model.
  api.Push(testhost::MessagesAPI::TextTurn(R"({"agents":["writer"]})"));
  auto fallback = Ask(Select("r-fallback", "a-fallback"));
  ASSERT_TRUE(fallback) << d->Log();
  EXPECT_EQ(*fallback, Json({{"requestId", "r-fallback"}, {"chosen", {"a-writer"}}})) << d->Log();
  calls = CoordinatorCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["model"], "claude-sonnet-4-5");
}

}  // namespace
