// Descriptor uploads, channel history and served-agent reconciliation
// against the test host; and a pass through the real model client in both
// API styles.
#include <gtest/gtest.h>

#include <mutex>

#include "descriptor/uploads.h"
#include "observability/logger.h"
#include "testhost/chat_completions_api.h"
#include "testhost/messages_api.h"
#include "testhost/orchestrator_api.h"
#include "testhost/testhost.h"

namespace descriptor {
namespace {

using namespace std::chrono_literals;
using testhost::Json;
// Uploads are matched on the path alone and also on the raw target, which shows that the base
// URL's trailing slash is not doubled.
constexpr const char* kUploadPath = "/api/internal/orchestrator/descriptors";
// One path serves two calls: GET lists an agent's channel's served agents (channel in the query)
// and POST creates one.
constexpr const char* kServedPath = "/api/chat/orchestrator/served-agents";

// Each test gets a fresh test host with the orchestrator fake on it, plus a logger whose only sink
// appends every record to log_text so tests can count log events.
class UploadsTest : public ::testing::Test {
 protected:
  // An ASSERT failure here stops the test before its body runs, so the body never sees a null
  // host.
  void SetUp() override {
    auto started = testhost::TestHost::Start();
    ASSERT_TRUE(started.ok()) << started.error().Message();
    host = std::move(*started);
    orch = std::make_unique<testhost::OrchestratorAPI>(*host);
    observability::Logger::Options o;
    // The sink appends and Count reads under the same mutex, so a record logged by the service
    // never races a search.
    o.sinks.push_back([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      log_text += line;
    });
    log = std::make_shared<observability::Logger>(o);
  }
  size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    // Each search restarts one byte past the last hit, so overlapping hits count: "aa" in "aaa"
    // gives 2.
    for (size_t at = log_text.find(needle); at != std::string::npos; at = log_text.find(needle, at + 1)) ++n;
    return n;
  }
  // The match is on the path without its query string, so listings with different channel_id
  // values all count.
  std::vector<testhost::Request> Requests(const std::string& method, const std::string& path) {
    std::vector<testhost::Request> out;
    for (auto& r : host->Requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }

  std::unique_ptr<testhost::TestHost> host;
  std::unique_ptr<testhost::OrchestratorAPI> orch;
  std::shared_ptr<observability::Logger> log;
  std::mutex mu;
  std::string log_text;
};

// Entries go out in the order of the dirty list, not the map's order (a2 before a1), and ids
// missing from the cache are dropped.
TEST_F(UploadsTest, UploadBodyKeysVectorsAndStatuses) {
  std::map<std::string, Descriptors> cache;
  // The fractional 120000000 ns is written with trailing zeros trimmed, as ".12"; a time with none
  // has no fraction.
  cache["a2"] = {"needs a", "offers b", {0.5f, -1.25f}, {}, 7, base::Time::FromUnix(1800000000, 120000000),
                 kSourceOrchestrator};
  // Empty vectors serialize as null while empty texts stay as "".
  cache["a1"] = {"", "", {}, {0.1f}, 3, base::Time::FromUnix(1800000000), kSourceStaticFallback};
  auto emitter = NewCorundEmitter(host->URL() + "/", "tok");
  // PushDirty returns an error that is false on success.
  ASSERT_FALSE(emitter->PushDirty(base::Context::Background(), cache, {"a2", "gone", "a1"}));
  auto req = host->WaitRequest(testhost::PathIs(kUploadPath), 5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, kUploadPath);  // the trailing "/" is not doubled
  EXPECT_EQ(req->Header("authorization"), "Bearer tok");
  EXPECT_EQ(req->Header("content-type"), "application/json");
  // Uploads carry only the bearer and content type, unlike the served-agents calls, which also
  // send the project header.
  EXPECT_EQ(req->headers.count("x-session-cookie"), 0u);
  EXPECT_EQ(req->headers.count("x-kelvane-project"), 0u);
  EXPECT_EQ(req->body,
            R"({"entries":[{"agentId":"a2","needText":"needs a","offerText":"offers b","needVec":[0.5,-1.25],)"
            R"("offerVec":null,"emissionVersion":7,"emittedAt":"2027-01-15T08:00:00.12Z","source":"orchestrator"},)"
            R"({"agentId":"a1","needText":"","offerText":"","needVec":null,"offerVec":[0.1],"emissionVersion":3,)"
            R"("emittedAt":"2027-01-15T08:00:00Z","source":"static_fallback"}]})");

  // Ids without an entry are left out; none left still posts an empty list.
  ASSERT_FALSE(emitter->PushDirty(base::Context::Background(), cache, {"gone"}));
  // The orchestrator fake keeps each parsed upload body, so the second push of only "gone"
  // recorded an empty entries list.
  ASSERT_EQ(orch->Uploads().size(), 2u);
  EXPECT_EQ(orch->Uploads()[1], Json::parse(R"({"entries":[]})"));
  // An empty dirty list sends nothing.
  ASSERT_FALSE(emitter->PushDirty(base::Context::Background(), cache, {}));
  // Still two POSTs: the empty dirty list returned without a request.
  EXPECT_EQ(Requests("POST", kUploadPath).size(), 2u);

  // The next upload alone is refused with 502; the error quotes the status and the response body.
  orch->FailUploads(1, 502);
  auto err = emitter->PushDirty(base::Context::Background(), cache, {"a1"});
  EXPECT_EQ(err.Message(), R"(emitter: status 502 body {"error":"upload refused"})");
  // An empty base URL is rejected before any request is sent.
  EXPECT_EQ(NewCorundEmitter("", "tok")->PushDirty(base::Context::Background(), cache, {"a1"}).Message(),
            "emitter: baseURL is empty");
}

// Messages whose payload isn't JSON or has empty content are dropped; an empty author is kept as
// it is.
TEST(ChannelHistory, SkipsPayloadsWithoutContentAndKeepsTheLast) {
  auto msg = [](std::string payload, int64_t sec) {
    agentproto::Message m;
    m.Type = "chat.message";
    m.TS = base::Time::FromUnix(sec);
    m.Payload = agentproto::RawJSON{std::move(payload)};
    return m;
  };
  std::vector<agentproto::Message> inbox = {msg(R"({"authorAgentId":"","content":"first"})", 1),
                                            msg("not json at all", 2), msg(R"({"content":""})", 3),
                                            msg(R"({"authorAgentId":"a1","content":"second"})", 4),
                                            msg(R"({"content":"third"})", 5)};
  std::string asked;
  // The history fetches a channel's whole inbox through this callback; asked records which channel
  // it was given.
  auto history = NewCorundChannelHistory([&](const std::string& channel) {
    asked = channel;
    return inbox;
  });
  // A limit of 0 means no limit: three of the five messages survive.
  auto all = history->Recent("c1", 0);
  EXPECT_EQ(asked, "c1");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1], (Message{"a1", "second", base::Time::FromUnix(4)}));
  // A limit keeps the newest n in their original order: "second" then "third".
  auto last2 = history->Recent("c1", 2);
  ASSERT_EQ(last2.size(), 2u);
  EXPECT_EQ(last2[0].Content, "second");
  // A limit above the number kept returns everything.
  EXPECT_EQ(history->Recent("c1", 10).size(), 3u);
}

// Ids are de-duplicated and sorted byte-wise, so "B" sorts before lowercase and "a10" before "a2"
// because '1' < '2'.
TEST(ServedSet, KeyOfIds) {
  EXPECT_EQ(joinServedSet({"b", "a", "b"}), "a,b");
  EXPECT_EQ(joinServedSet({}), "");
  EXPECT_EQ(joinServedSet({"a2", "a10", "B"}), "B,a10,a2");
}

TEST_F(UploadsTest, ReconcileCreatesMissingAgentsInOrderAndStopsAtTheFirstFailure) {
  // a2 is already served on this channel, so Reconcile never creates it.
  orch->AddServedAgent("c&1#x", "a2");
  auto client = NewServedAgentsClient(host->URL(), "tok", "c&1#x", "srv-1");
  std::map<std::string, std::string> needs = {{"a1", "needs reviews"}, {"a3", ""}};
  std::map<std::string, std::string> offers = {{"a1", "offers tests"}};

  // Only the next create is refused; Reconcile returns at once, prefixing the agent id, and a3 is
  // never posted.
  orch->FailCreates(1, 409);
  auto err = client.Reconcile(base::Context::Background(), {"a1", "a2", "a3"}, needs, offers);
  EXPECT_EQ(err.Message(), R"(auto-seed a1: create served-agent: status 409 body {"error":"create refused"})");
  EXPECT_EQ(Requests("POST", kServedPath).size(), 1u);  // a3 was not tried

  // The second run lists again and creates a1 then a3, giving three POSTs in all (one refused, two
  // accepted).
  ASSERT_FALSE(client.Reconcile(base::Context::Background(), {"a1", "a2", "a3"}, needs, offers));
  auto lists = Requests("GET", kServedPath);
  ASSERT_EQ(lists.size(), 2u);
  // The channel id is one query value, "&" and "#" included.
  EXPECT_EQ(lists[0].query.at("channel_id"), "c&1#x");
  // "&" becomes %26 and "#" %23, so neither splits the query nor starts a fragment.
  EXPECT_EQ(lists[0].target, std::string(kServedPath) + "?channel_id=c%261%23x");
  EXPECT_EQ(lists[0].Header("authorization"), "Bearer tok");
  // The project header carries the fourth constructor argument.
  EXPECT_EQ(lists[0].Header("x-kelvane-project"), "srv-1");
  auto creates = Requests("POST", kServedPath);
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(creates[1].body,
            R"({"agent_id":"a1","channel_id":"c&1#x","source":"auto_seed","static_need":"needs reviews",)"
            R"("static_offer":"offers tests"})");
  // a3's empty need and absent offer both become null.
  EXPECT_EQ(creates[2].body,
            R"({"agent_id":"a3","channel_id":"c&1#x","source":"auto_seed","static_need":null,"static_offer":null})");
  EXPECT_EQ(creates[2].Header("content-type"), "application/json");
  EXPECT_EQ(creates[2].headers.count("x-session-cookie"), 0u);

  // A failed listing stops the run before any create, and its error has the status but no body.
  orch->FailLists(1, 503);
  EXPECT_EQ(client.Reconcile(base::Context::Background(), {"a1"}, needs, offers).Message(),
            "list served-agents: status 503");
}

// Reconciliation runs at most once per channel and served-agent set; a failure is not recorded, so
// the next call retries.
TEST_F(UploadsTest, ServiceReconcilesOncePerChannelAndServedSet) {
  Config cfg;
  cfg.Enabled = true;
  cfg.ServeAgents = {"a1"};
  cfg.StaticText["a1"] = {"need", "offer", {}, {}, 0, {}, kSourceStatic};
  cfg.HostBaseURL = host->URL();
  cfg.HostBearer = "tok";
  cfg.ProjectID = "srv-1";
  Options opts;
  opts.Log = log;
  // The collaborators are null since only reconciliation is exercised here.
  auto svc = New(nullptr, nullptr, nullptr, nullptr, cfg, opts);
  svc->AddServedAgent("a1");

  orch->FailLists(1);
  svc->ReconcileServedAgents(base::Context::Background(), "c1");  // fails, logged, tried again next time
  EXPECT_EQ(Count("orchestrator.reconcile.failed"), 1u);
  svc->ReconcileServedAgents(base::Context::Background(), "c1");
  svc->ReconcileServedAgents(base::Context::Background(), "c1");  // done for this set
  svc->ReconcileServedAgents(base::Context::Background(), "");    // no channel: nothing
  // Two listings: the failed one and the one that succeeded; the later calls sent nothing.
  EXPECT_EQ(Requests("GET", kServedPath).size(), 2u);
  ASSERT_EQ(orch->ServedAgents().size(), 1u);
  // The created agent's need comes from the configured static text.
  EXPECT_EQ(orch->ServedAgents()[0]["static_need"], "need");
  svc->AddServedAgent("a9");  // a new set: listed again, nothing to create
  svc->ReconcileServedAgents(base::Context::Background(), "c1");
  // Adding a9 changes the set's key, so the channel is listed again.
  EXPECT_EQ(Requests("GET", kServedPath).size(), 3u);
  EXPECT_EQ(orch->ServedAgents().size(), 1u);

  // Without a bearer: skipped and logged once per channel and set.
  cfg.HostBearer = "";
  // Same config but an empty bearer, so this service never calls the host.
  auto nobearer = New(nullptr, nullptr, nullptr, nullptr, cfg, opts);
  nobearer->AddServedAgent("a1");
  // Three calls give one skip record and no request; the listing count stays 3.
  for (int i = 0; i < 3; ++i) nobearer->ReconcileServedAgents(base::Context::Background(), "c1");
  EXPECT_EQ(Count("orchestrator.reconcile.skipped"), 1u);
  EXPECT_EQ(Count("\"reason\":\"host_base_url or host_bearer empty\""), 1u);
  EXPECT_EQ(Requests("GET", kServedPath).size(), 3u);
}

// A pass through the real model client and emitter, in both API styles.
TEST_F(UploadsTest, PassesThroughTheModelEndpoints) {
  // Both fakes sit on one host; each loop pass queues replies only on the fake its style uses.
  testhost::ChatCompletionsAPI openai(*host);
  testhost::MessagesAPI anthropic(*host);
  // The model's answer maps agent ids to their need and offer texts.
  const std::string answer = R"({"a1":{"needText":"needs a reviewer","offerText":"offers C++ help"}})";
  for (const char* style : {"openai", "anthropic"}) {
    SCOPED_TRACE(style);
    const bool is_openai = std::string(style) == "openai";
    Config cfg;
    cfg.Enabled = true;
    cfg.Prompt = "p";
    cfg.MaxConcurrentLLMCalls = 2;
    cfg.MaxLLMCallsPerHour = 10;
    cfg.WindowSeconds = 60;
    cfg.ServeAgents = {"a1"};
    cfg.StaticText["a1"] = {"static need", "static offer", {}, {}, 0, {}, kSourceStatic};
    providers::Provider p;
    p.ID = "p1";
    p.BaseURL = host->URL() + "/v1";
    p.APIStyle = style;
    p.APIKey = "k";
    p.ModelID = "m";
    // A 300ms client time-out, which the 600ms delayed reply below exceeds.
    cfg.LLM = {"p1", p, 300ms};
    Options opts;
    opts.Log = log;
    auto emitter = NewCorundEmitter(host->URL(), "tok");
    auto metrics = NewMetrics(nullptr);
    // The mock encoder gives vectors of kMockDimension entries, which end up in the uploaded
    // needVec.
    auto svc = New(std::make_shared<classifier::MockEncoder>(), nullptr, emitter, metrics, cfg, opts);
    svc->AddServedAgent("a1");
    // A reply with an optional delay is queued on the fake that matches the current style.
    auto push = [&](testhost::Response r, testhost::Duration delay = {}) {
      if (is_openai) openai.Push(std::move(r), delay);
      else anthropic.PushReply(std::move(r), delay);
    };
    auto reply = [&](const std::string& text) {
      return is_openai ? testhost::ChatCompletionsAPI::TextReply(text) : testhost::MessagesAPI::TextReply(text);
    };
    agentproto::AgentWake wake;
    wake.Text = "hello";
    // Uploads pile up across both passes on the shared host, so this pass counts from its own
    // start.
    const size_t before = orch->Uploads().size();

    // Traced: the first answer is emitted and uploaded; the identical second yields nothing new;
    // the fenced third counts as malformed and falls back to the static texts, an upload; the late
    // fourth and the 500 fifth fall back too, to texts already sent.
    push(reply(answer));
    svc->OnMessage(base::Context::Background(), wake);
    push(reply(answer));  // the same answer again
    svc->OnMessage(base::Context::Background(), wake);
    push(reply("```json\n" + answer + "\n```"));
    svc->OnMessage(base::Context::Background(), wake);
    push(reply(answer), 600ms);  // past the client's time-out
    svc->OnMessage(base::Context::Background(), wake);
    push(testhost::Response::Text(500, "overloaded"));  // static texts again: nothing new to upload
    svc->OnMessage(base::Context::Background(), wake);

    auto uploads = orch->Uploads();
    // Hence exactly two uploads in this pass: the model's texts, then the static fallback.
    ASSERT_EQ(uploads.size(), before + 2);
    EXPECT_EQ(uploads[before]["entries"][0]["source"], "orchestrator");
    EXPECT_EQ(uploads[before]["entries"][0]["needText"], "needs a reviewer");
    EXPECT_EQ(uploads[before]["entries"][0]["needVec"].size(), classifier::kMockDimension);
    EXPECT_EQ(uploads[before + 1]["entries"][0]["source"], "static_fallback");
    EXPECT_EQ(uploads[before + 1]["entries"][0]["needText"], "static need");
    // Metrics are made fresh on each pass, so these counts are per style.
    EXPECT_EQ(metrics->EmissionTotal->Load(), 1);
    EXPECT_EQ(metrics->FallbackTotal->WithLabelValues({"malformed"})->Load(), 1);
    EXPECT_EQ(metrics->FallbackTotal->WithLabelValues({"error"})->Load(), 1);
    EXPECT_EQ(metrics->FallbackTotal->WithLabelValues({"timeout"})->Load(), 1);
    // All five calls are timed, the timed-out and failed ones included.
    EXPECT_EQ(metrics->LLMCallDurationSeconds->Count(), 5u);
  }
}

}  // namespace
}  // namespace descriptor
