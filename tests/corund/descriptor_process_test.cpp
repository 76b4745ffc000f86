// The descriptor service through the real corund against the test host: an
// enabled orchestrator.yaml with a provider on the host's loopback model
// endpoint; a scaffolded agent becomes served and its channel's served-agent
// records are seeded; each woken message asks the model once, and only
// changed texts are uploaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "providers/store.h"
#include "testhost/chat_completions_api.h"
#include "testhost/orchestrator_api.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::kWait;
using testhost::Json;

// Path on the test host where the daemon posts descriptor entries; the first test both waits for a
// request here and counts the POSTs made to it.
constexpr const char* kUploadPath = "/api/internal/orchestrator/descriptors";

// Each test gets its own temporary folder. It holds orchestrator.yaml and, where the daemon is
// started with XDG_CONFIG_HOME set to it, the provider store.
class CorundDescriptor : public conntest::CorundHostTest {
 protected:
  void SetUp() override {
    CorundHostTest::SetUp();
    // When the base setup skipped or failed, dir_ stays empty, so TearDown has nothing to remove.
    if (IsSkipped() || HasFatalFailure()) return;
    char t[] = "/tmp/corund-descriptor-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    // The empty check keeps remove_all from being called with an empty path when SetUp returned
    // early.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The provider record the orchestrator names, in the store the daemon reads.
  void AddProvider() {
    // The daemon gets XDG_CONFIG_HOME=dir_, so the store is placed in the kelvane folder under it.
    std::string store_dir = dir_ + "/kelvane";
    // MkdirAll and Add return an error value that is empty on success, hence ASSERT_FALSE.
    ASSERT_FALSE(base::MkdirAll(store_dir));
    auto store = providers::Store::OpenAt(store_dir);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    providers::Provider p;
    p.ID = "loop";
    p.Name = "Loop";
    // Points the provider at the test host, so the daemon's chat calls arrive as POST
    // /v1/chat/completions, the path the test counts later.
    p.BaseURL = host_->URL() + "/v1";
    p.APIStyle = "openai";
    // Only the variable's name is stored; the daemon is started with DESC_TEST_API_KEY=desc-key,
    // which the test expects back as "Bearer desc-key".
    p.APIKeyEnv = "DESC_TEST_API_KEY";
    // Checked later as the "model" field of the chat request body.
    p.ModelID = "m-desc";
    ASSERT_FALSE((*store)->Add(p));
  }

  std::string WriteYAML(const std::string& text) {
    std::string path = dir_ + "/orchestrator.yaml";
    // The temporary stream flushes and closes at the end of this statement, so the file is
    // complete before the daemon reads it.
    std::ofstream(path) << text;
    return path;
  }

  // Sends one wake frame for channel ch-1 with ag-1 as the only candidate. Each message id also
  // gives a distinct trace id, so repeated wakes count as separate messages.
  bool Wake(const std::string& message_id) {
    return host_->SendFrame("global_agent.wake",
                            {{"channelId", "ch-1"},
                             {"messageId", message_id},
                             {"traceId", "trace-" + message_id},
                             {"authorId", "u-1"},
                             {"authorKind", "human"},
                             {"text", "who can review the parser change?"},
                             {"messageCount", 1},
                             {"globalAgentId", "ag-1"},
                             {"candidates", Json::array({{{"agentId", "ag-1"}, {"slug", "reviewer"}}})}});
  }

  // Takes a snapshot of the host's recorded requests that match method and path exactly; later
  // requests are not included.
  std::vector<testhost::Request> Requests(const std::string& method, const std::string& path) {
    std::vector<testhost::Request> out;
    for (auto& r : host_->Requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }

  // Polls every 20 ms. It returns true as soon as pred holds, and false only when pred still fails
  // once the deadline has passed.
  template <class Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds limit = kWait) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string dir_;
};

// Three model replies are queued in order. msg-1 gets the first reply and uploads. msg-2 gets the
// same reply and uploads nothing. msg-3 gets a reply whose needText changed, so it uploads a
// second time.
TEST_F(CorundDescriptor, AWokenMessageUploadsChangedDescriptorsOnly) {
  AddProvider();
  testhost::OrchestratorAPI orch(*host_);
  testhost::ChatCompletionsAPI model(*host_);
  // Model replies are JSON objects keyed by agent id, each giving a needText and an offerText.
  const std::string first = R"({"ag-1":{"needText":"needs parser reviews","offerText":"offers grammar fixes"}})";
  const std::string second = R"({"ag-1":{"needText":"needs benchmarks","offerText":"offers grammar fixes"}})";
  model.Push(testhost::ChatCompletionsAPI::TextReply(first));
  model.Push(testhost::ChatCompletionsAPI::TextReply(first));
  model.Push(testhost::ChatCompletionsAPI::TextReply(second));
  // The hourly budget of 100 calls is far above the three calls made here, so fallback_static
  // never applies in this test.
  std::string yaml = WriteYAML(
      "orchestrator:\n"
      "  enabled: true\n"
      "  llm: {provider_id: loop, timeout_ms: 10000, max_concurrent_llm_calls: 1}\n"
      "  prompt: Write one need and one offer per agent as JSON.\n"
      "  serve_agents:\n"
      "    - {id: ag-1, static_need: reviews, static_offer: ''}\n"
      "  budget: {max_llm_calls_per_hour: 100, window_seconds: 3600, budget_exceeded_action: fallback_static}\n");
  // A metrics period of 1s lets the metrics check at the end finish within kWait.
  auto d = StartDaemon({"--heartbeat", "10s", "--bearer", "host-bearer"},
                       {{"CORUND_ORCHESTRATOR_CONFIG", yaml},
                        {"XDG_CONFIG_HOME", dir_},
                        {"DESC_TEST_API_KEY", "desc-key"},
                        {"CORUND_TEST_METRICS_EVERY", "1s"}});
  // Wait for the service to start before waiting for attestation, so the scaffold frame cannot
  // arrive before the service can act on it.
  ASSERT_TRUE(d->WaitLog("corund: descriptor started", kWait)) << d->Log();
  ASSERT_TRUE(AnyAttested()) << d->Log();

  // The scaffold makes the agent served and seeds the channel's record.
  ASSERT_TRUE(host_->SendFrame("global_agent.scaffold", {{"runId", "run-s1"},
                                                         {"globalAgentId", "ag-1"},
                                                         {"slug", "reviewer"},
                                                         {"runtime", "opencode"},
                                                         {"name", "Reviewer"},
                                                         {"context", {{"channel", {{"id", "ch-1"}}}}}}));
  ASSERT_TRUE(Eventually([&] { return orch.ServedAgents().size() == 1; })) << d->Log();
  auto created = Requests("POST", "/api/chat/orchestrator/served-agents");
  ASSERT_EQ(created.size(), 1u);
  // The empty static_offer in the YAML is posted as null, while static_need keeps the configured
  // text.
  EXPECT_EQ(created[0].body,
            R"({"agent_id":"ag-1","channel_id":"ch-1","source":"auto_seed","static_need":"reviews","static_offer":null})");
  EXPECT_EQ(created[0].Header("authorization"), "Bearer host-bearer");
  EXPECT_EQ(created[0].Header("x-kelvane-project"), "srv-test");
  // Host requests authenticate with the --bearer token alone; no session cookie header is sent.
  EXPECT_EQ(created[0].headers.count("x-session-cookie"), 0u);

  // The first woken message: one model call, one upload.
  ASSERT_TRUE(Wake("msg-1"));
  // Returns the first recorded request on the upload path, or an empty result after kWait.
  auto upload = host_->WaitRequest(testhost::PathIs(kUploadPath), kWait);
  ASSERT_TRUE(upload) << d->Log();
  EXPECT_EQ(upload->Header("authorization"), "Bearer host-bearer");
  EXPECT_EQ(upload->headers.count("x-session-cookie"), 0u);
  Json body = Json::parse(upload->body);
  ASSERT_EQ(body["entries"].size(), 1u);
  const Json& e = body["entries"][0];
  EXPECT_EQ(e["agentId"], "ag-1");
  EXPECT_EQ(e["source"], "orchestrator");
  EXPECT_EQ(e["needText"], "needs parser reviews");
  // needVec must be a non-empty array, which shows a vector was computed for the need text.
  EXPECT_TRUE(e["needVec"].is_array() && !e["needVec"].empty()) << e.dump();
  EXPECT_EQ(e["emissionVersion"], 1);
  auto call = Requests("POST", "/v1/chat/completions");
  ASSERT_EQ(call.size(), 1u);
  EXPECT_EQ(call[0].Header("authorization"), "Bearer desc-key");
  EXPECT_EQ(Json::parse(call[0].body)["model"], "m-desc");

  // The same answer again uploads nothing; a changed one uploads again.
  ASSERT_TRUE(Wake("msg-2"));
  // msg-2 produces no upload to wait for, so the test waits on the model call count instead; this
  // also ensures msg-2 is handled before msg-3 is sent.
  ASSERT_TRUE(Eventually([&] { return model.Calls() == 2; })) << d->Log();
  ASSERT_TRUE(Wake("msg-3"));
  // The second upload can only come from msg-3's changed reply.
  ASSERT_TRUE(Eventually([&] { return orch.Uploads().size() == 2; })) << d->Log();
  // Three calls in total: one model call for each woken message, whether or not it uploaded.
  EXPECT_EQ(model.Calls(), 3);
  EXPECT_EQ(orch.Uploads()[1]["entries"][0]["needText"], "needs benchmarks");
  // Counting POSTs directly confirms that msg-2 posted nothing to the upload path.
  EXPECT_EQ(Requests("POST", kUploadPath).size(), 2u);
  // Reconciled once for the channel and served set.
  EXPECT_EQ(Requests("GET", "/api/chat/orchestrator/served-agents").size(), 1u);
  // The daemon's log must not report a panic in the message handler.
  EXPECT_EQ(d->Log().find("descriptor OnMessage panic"), std::string::npos);

  // The orchestrator's counters reach the host in the metrics report (every
  // second here, every minute by default): the first report after the three
  // calls carries them.
  auto counters = [](const testhost::Frame& f) {
    // Keeps only counter series without labels; a series without a value reads as 0.0.
    std::map<std::string, double> values;
    for (const auto& s : f.payload["series"])
      if (s.value("kind", "") == "counter" && !s.contains("labels")) values[s["name"]] = s.value("value", 0.0);
    return values;
  };
  auto report = host_->WaitFrame(
      [&](const testhost::Frame& f) {
        // Indexing the map with operator[] inserts 0 for a counter that is not reported yet, so a
        // report without the counter simply fails the predicate.
        return f.type == "corund.metrics" && counters(f)["corund_orchestrator_llm_calls_total"] == 3;
      },
      kWait);
  ASSERT_TRUE(report) << d->Log();
  // Two emissions match the two uploads, even though the model answered three times.
  EXPECT_EQ(counters(*report)["corund_orchestrator_emission_total"], 2);
}

TEST_F(CorundDescriptor, ConfigurationErrorsLeaveTheServiceOff) {
  // A file that does not parse: one line, no service.
  std::string yaml = WriteYAML("orchestrator: {enabled: [\n");
  // Started without --bearer; attestation still succeeds, so config errors do not block the
  // connection.
  auto d = StartDaemon({"--heartbeat", "10s"}, {{"CORUND_ORCHESTRATOR_CONFIG", yaml}});
  ASSERT_TRUE(AnyAttested()) << d->Log();
  // The parse error line names the config file's path.
  EXPECT_TRUE(d->WaitLog("corund: orchestrator config load: parse yaml config " + yaml, kWait)) << d->Log();
  EXPECT_NE(d->Log().find("(orchestrator disabled)"), std::string::npos);
  // A config file that fails to parse means the service never starts.
  EXPECT_EQ(d->Log().find("corund: descriptor started"), std::string::npos);
}

TEST_F(CorundDescriptor, UnknownProviderIsLoggedAndTheServiceRunsOnStaticTexts) {
  testhost::OrchestratorAPI orch(*host_);
  std::string yaml = WriteYAML(
      "orchestrator:\n"
      "  enabled: true\n"
      "  llm: {provider_id: nowhere}\n"
      "  serve_agents: [{id: ag-1, static_need: reviews, static_offer: tests}]\n"
      "  budget: {max_llm_calls_per_hour: 10, window_seconds: 60}\n");
  auto d = StartDaemon({"--heartbeat", "10s", "--bearer", "host-bearer"},
                       {{"CORUND_ORCHESTRATOR_CONFIG", yaml}, {"XDG_CONFIG_HOME", dir_}});
  ASSERT_TRUE(d->WaitLog("corund: descriptor started", kWait)) << d->Log();
  // The log renders the quotes around the provider id escaped as backslash-quote, so the searched
  // text includes the backslashes.
  EXPECT_NE(d->Log().find("corund: orchestrator LLM provider \\\"nowhere\\\" is not in the daemon's provider set"),
            std::string::npos)
      << d->Log();
  // Slots were not configured: taken as one, said once.
  EXPECT_EQ(d->CountInLog("one model call at a time"), 1u);
  ASSERT_TRUE(AnyAttested()) << d->Log();
  // Unlike the first test, the scaffold carries no name; the agent is still served.
  ASSERT_TRUE(host_->SendFrame("global_agent.scaffold", {{"runId", "run-s1"},
                                                         {"globalAgentId", "ag-1"},
                                                         {"slug", "reviewer"},
                                                         {"runtime", "opencode"},
                                                         {"context", {{"channel", {{"id", "ch-1"}}}}}}));
  ASSERT_TRUE(Eventually([&] { return orch.ServedAgents().size() == 1; })) << d->Log();
  ASSERT_TRUE(Wake("msg-1"));
  ASSERT_TRUE(Eventually([&] { return orch.Uploads().size() == 1; })) << d->Log();
  const Json e = orch.Uploads()[0]["entries"][0];
  // Because the provider is unknown, the upload uses the static texts from the YAML and is marked
  // static_fallback.
  EXPECT_EQ(e["source"], "static_fallback");
  EXPECT_EQ(e["needText"], "reviews");
  EXPECT_TRUE(d->WaitLog("orchestrator: fallback to static", kWait)) << d->Log();
  // The fallback is logged with reason "error".
  EXPECT_NE(d->Log().find("\"reason\":\"error\""), std::string::npos);
}

}  // namespace
