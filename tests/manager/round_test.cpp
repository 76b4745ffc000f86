// The round step against the test host's loopback chat-completions endpoint:
// the meta-call goes through the descriptor package's model client, as it
// does in the daemon.
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "classifier/encoder.h"
#include "descriptor/llm_client.h"
#include "manager/log_lines.h"
#include "manager/manager.h"
#include "testhost/chat_completions_api.h"
#include "testhost/testhost.h"

namespace manager {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using Host = roundtest::RecordingHost;

// Fixed refresh answers.
class Refresh : public DescriptorService {
 public:
  // Answers every refresh with the emits the test stored, whatever channel and round are asked
  // for.
  base::Result<std::vector<agentproto::GlobalAgentDescriptorEmit>> RefreshAll(const base::Context&,
                                                                              const std::string&, int64_t) override {
    return emits;
  }
  std::vector<agentproto::GlobalAgentDescriptorEmit> emits;
};

// One captured frame: its type, and its payload parsed back into JSON so tests can check fields.
struct SentFrame {
  std::string type;
  Json payload;
};

// Encodes the frame with the project's writer and parses the result again, so tests compare fields
// rather than byte strings.
Json PayloadOf(const agentproto::Typed& f) {
  base::json::Writer w;
  f.EncodeJSON(w);
  return Json::parse(w.Take());
}

class RoundStep : public ::testing::Test {
 protected:
  // A real loopback HTTP host serves chat completions. Replies are queued on api_, and the
  // manager's client points at the host's URL, so each meta-call is an actual request.
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    api_ = std::make_unique<testhost::ChatCompletionsAPI>(*host_);
    daemon_ = std::make_shared<Host>();
    refresh_ = std::make_shared<Refresh>();
    // A's offer meets B's need, C's offer meets A's need.
    encoder_ = std::make_shared<classifier::MockEncoder>(std::map<std::string, std::vector<float>>{
        {"offer-a", {1, 0}}, {"need-b", {1, 0}}, {"offer-c", {0, 1}}, {"need-a", {0, 1}}});
    // offer-a against need-b and offer-c against need-a both give a dot product of 1, which yields
    // edges A→B and C→A.
    auto m = NewManager(ClientFor(host_->URL()), encoder_, refresh_, daemon_, YAMLConfig{}.ToInternalConfig());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    m_ = *m;
    m_->Emitter = [this](const base::Context&, const agentproto::Typed& f) {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back({f.Type(), PayloadOf(f)});
      return base::Error();
    };
  }

  // An OpenAI-style provider with a 5 second timeout, wrapped so that the manager's meta-call goes
  // through the descriptor package's HTTP client.
  static std::shared_ptr<Client> ClientFor(const std::string& url) {
    providers::Provider p;
    p.ID = "p1";
    p.BaseURL = url;
    p.APIStyle = "openai";
    p.APIKey = "key-1";
    p.ModelID = "model-1";
    return NewDescriptorLLMAdapter(descriptor::NewHTTPClient("p1", p, 5s));
  }

  // Two workers with texts and messages, a C_task, generation 2.
  static RoundState Snapshot() {
    RoundState s;
    s.ChannelID = "c1";
    s.RoundID = 5;
    s.Generation = 2;
    s.CTaskPrev = "ship the parser";
    s.MPubs["A"].data = "a says";
    s.MPubs["B"].data = "b says";
    // The Sigma B, A set here is only an input; the step computes its own order from the
    // descriptors, as the later tests show.
    s.Sigma = {"B", "A"};
    s.Descriptors["A"] = {"need-a", "offer-a"};
    s.Descriptors["B"] = {"need-b", "offer-b"};
    return s;
  }

  // Queues exactly one reply before the call, so each step consumes its own answer.
  base::Result<roundArtifacts> Step(const RoundState& s, const std::string& answer) {
    api_->Push(testhost::ChatCompletionsAPI::TextReply(answer));
    return m_->Round(base::Context(), "c1", 5, &s);
  }

  std::vector<SentFrame> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<testhost::ChatCompletionsAPI> api_;
  std::shared_ptr<Host> daemon_;
  std::shared_ptr<Refresh> refresh_;
  std::shared_ptr<classifier::MockEncoder> encoder_;
  std::shared_ptr<Manager> m_;
  std::mutex mu_;
  std::vector<SentFrame> sent_;
};

// Each case queues one answer. not_yet outweighs any confidence, and a pending text continues
// unless the roster is exhausted. Confidence that reaches gamma halts (0.8 halts, 0.5 does not),
// and y true halts as converged.
TEST_F(RoundStep, TheHaltingRuleOverScriptedAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    bool roster_exhausted;
    bool halt;
    std::string reason;
    std::string c_task;
  };
  const Case cases[] = {
      {"not_yet outweighs any confidence", R"({"y":false,"c_task":"next","confidence":0.99,"reason":"not_yet"})",
       false, false, "not_yet", "next"},
      {"a pending text goes on", R"({"y":false,"confidence":0.99,"pending":"answer B"})", false, false,
       "needs_more_rounds", ""},
      {"pending with the roster exhausted halts", R"({"y":false,"confidence":0.1,"pending":"answer B"})", true, true,
       "roster_exhausted", ""},
      {"confidence equal to gamma halts", R"({"y":false,"confidence":0.8,"reason":"needs_more_rounds"})", false, true,
       "confidence_threshold", ""},
      {"below gamma goes on with no reason", R"({"y":false,"confidence":0.5})", false, false, "", ""},
      {"y true without a reason", R"({"y":true,"confidence":0.2})", false, true, "converged", ""},
      {"cTask wins over c_task", R"({"y":false,"cTask":"camel","c_task":"snake","reason":"not_yet"})", false, false,
       "not_yet", "camel"},
      {"a json fence after a think block",
       "<think>maybe {\"y\":false}</think>\n```json\n{\"y\":true,\"reason\":\"converged\",\"confidence\":0.9}\n```",
       false, true, "converged", ""},
  };
  for (const auto& c : cases) {
    RoundState s = Snapshot();
    s.RosterExhausted = c.roster_exhausted;
    auto a = Step(s, c.answer);
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().Message();
    EXPECT_EQ(a->Y, c.halt) << c.name;
    EXPECT_EQ(a->Reason, c.reason) << c.name;
    EXPECT_EQ(a->CTask, c.c_task) << c.name;
    // A halting step yields only a done frame, with y true and tMaxHit false even when the model
    // said y false. A continuing step yields only a context frame, carrying the new task and the
    // snapshot's generation 2.
    if (c.halt) {
      EXPECT_EQ(a->Mode, ModeEmitDone) << c.name;
      ASSERT_TRUE(a->DoneFrame) << c.name;
      EXPECT_FALSE(a->ContextFrame) << c.name;
      Json done = PayloadOf(*a->DoneFrame);
      EXPECT_EQ(done["y"], true) << c.name;
      EXPECT_EQ(done["tMaxHit"], false) << c.name;
      EXPECT_EQ(done["reason"], c.reason) << c.name;
    } else {
      EXPECT_EQ(a->Mode, ModeEmitContext) << c.name;
      ASSERT_TRUE(a->ContextFrame) << c.name;
      EXPECT_FALSE(a->DoneFrame) << c.name;
      EXPECT_EQ(a->ContextFrame->CTask, c.c_task) << c.name;
      EXPECT_EQ(a->ContextFrame->Generation, 2) << c.name;
    }
  }
  // Exactly one HTTP request is made per case.
  EXPECT_EQ(api_->Calls(), static_cast<int>(std::size(cases)));
  auto logged = daemon_->log.Records("manager.round.finish");
  ASSERT_EQ(logged.size(), std::size(cases));
  // Index 4 is the "below gamma" case, which continues with an empty reason.
  EXPECT_EQ(logged[4]["reason"], "");  // the continuing answer below gamma logs no reason
}

TEST_F(RoundStep, TheMetaCallAndTheFramesItProduces) {
  // C is known only from the descriptor service; the workers' texts win
  // over the service's for A.
  agentproto::GlobalAgentDescriptorEmit c, stale_a;
  c.AgentID = "C";
  c.SKText = "offer-c";
  stale_a.AgentID = "A";
  stale_a.SQText = "stale";
  refresh_->emits = {c, stale_a};

  auto a = Step(Snapshot(), R"({"y":false,"c_task":"go on","confidence":0.1,"reason":"not_yet"})");
  ASSERT_TRUE(a.ok()) << a.error().Message();

  // The request: the manager prompt as system text, S_global as the user's.
  auto req = host_->WaitRequest(testhost::PathIs("/v1/chat/completions"), 5s);
  ASSERT_TRUE(req);
  Json body = Json::parse(req->body);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], m_->Policy().ManagerPrompt);
  // Messages are listed in the computed order C, A, B; C sent nothing, so σ-index 0 has an empty
  // body.
  EXPECT_EQ(body["messages"][1]["content"],
            "channel_id: c1\nc_task^(t):\n  ship the parser\n\npublic messages (σ-ordered):\n"
            "  [agent σ-index 0]\n    \n  [agent σ-index 1]\n    a says\n  [agent σ-index 2]\n    b says\n");

  // C offers what A needs, A what B needs: sigma C, A, B; C has no message.
  EXPECT_EQ(a->Sigma, (std::vector<std::string>{"C", "A", "B"}));
  // The context frame carries the computed order, and C's message slot is null because C has none;
  // expectedEmits is absent.
  Json context = PayloadOf(*a->ContextFrame);
  EXPECT_EQ(context["sigma"], Json({"C", "A", "B"}));
  EXPECT_EQ(context["mPubs"], Json({nullptr, "YSBzYXlz", "YiBzYXlz"}));
  EXPECT_EQ(context["cTask"], "go on");
  EXPECT_FALSE(context.contains("expectedEmits"));

  // The adjacency frame went out before the step returned.
  auto sent = Sent();
  // Only the adjacency frame was emitted; the context frame is returned in the artifacts, not
  // sent.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "global_agent.round_adjacency");
  EXPECT_EQ(sent[0].payload["roundId"], 5);
  // Each edge scores 1, the dot product of the sender's offer with the receiver's need.
  EXPECT_EQ(sent[0].payload["edges"],
            Json::parse(R"([{"from":"A","to":"B","score":1},{"from":"C","to":"A","score":1}])"));
}

// With no descriptors, sigma and edges are empty arrays rather than null, and the messages keep
// the snapshot's Sigma order, B then A.
TEST_F(RoundStep, WithoutAnyAgentSigmaIsAnEmptyListAndMessagesFollowFirstEmits) {
  RoundState s;
  s.CTaskPrev = "";
  s.MPubs["A"].data = "a";
  s.MPubs["B"].data = "b";
  s.Sigma = {"B", "A"};
  auto a = Step(s, R"({"y":false,"reason":"not_yet"})");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  Json context = PayloadOf(*a->ContextFrame);
  EXPECT_EQ(context["sigma"], Json::array());
  EXPECT_EQ(context["mPubs"], Json({"Yg==", "YQ=="}));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["edges"], Json::array());

  // No messages at all: the list part of S_global says so, and the frame's
  // messages are null.
  RoundState empty;
  // A fully empty state gives null messages. The S_global builder prints placeholders for an empty
  // task and for no messages, with no trailing newline.
  auto b = Step(empty, R"({"y":false,"reason":"not_yet"})");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(PayloadOf(*b->ContextFrame)["mPubs"].is_null());
  EXPECT_EQ(buildSGlobalPrompt("c9", "", {}),
            "channel_id: c9\nc_task^(t):\n  <empty — first round>\n\npublic messages (σ-ordered):\n  <none>");
}

// The prose error quotes only the first 160 of the 300 characters. An upper-case fence tag is not
// stripped, so decoding meets "J". A 500 reply fails at the call itself. No case sends a frame.
TEST_F(RoundStep, FailuresEndTheStepBeforeAnyFrame) {
  const std::string prose(300, 'x');
  struct Case {
    const char* name;
    testhost::Response reply;
    std::string want;
  };
  const Case cases[] = {
      {"prose", testhost::ChatCompletionsAPI::TextReply(prose),
       "manager.Round: parse LLM response: decode manager response: invalid character \"x\" at offset 0 (body "
       "starts: \"" +
           std::string(160, 'x') + "\")"},
      {"an upper-case fence tag", testhost::ChatCompletionsAPI::TextReply("```JSON\n{\"y\":true}\n```"),
       "manager.Round: parse LLM response: decode manager response: invalid character \"J\" at offset 0 (body "
       "starts: \"JSON\\n{\\\"y\\\":true}\")"},
      {"a refused call", testhost::Response::Text(500, "overloaded"), "manager.Round: LLM call: "},
  };
  for (const auto& c : cases) {
    api_->Push(c.reply);
    RoundState s = Snapshot();
    auto a = m_->Round(base::Context(), "c1", 5, &s);
    ASSERT_FALSE(a.ok()) << c.name;
    EXPECT_EQ(a.error().Message().substr(0, c.want.size()), c.want) << c.name;
  }
  EXPECT_TRUE(Sent().empty());

  RoundState s = Snapshot();
  // A null state and a cancelled context both fail without a request, so the counter stays at the
  // table's three calls.
  EXPECT_EQ(m_->Round(base::Context(), "c1", 5, nullptr).error().Message(), "manager.Round: nil state");
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(m_->Round(ended, "c1", 5, &s).ok());
  EXPECT_EQ(api_->Calls(), 3);  // neither reached the model
}

// A policy naming a provider makes Round ask LLMResolver for a client with that provider, model
// and timeout; an error from the resolver is wrapped and ends the step.
TEST_F(RoundStep, APolicyProviderGoesThroughTheResolver) {
  agentproto::RoutingPolicy p;
  p.ProviderID = "other";
  p.ModelID = "m2";
  p.TimeoutMs = 1200;
  m_->ApplyRoundPolicy(&p);
  std::vector<std::tuple<std::string, std::string, int>> calls;
  bool fail = true;
  m_->LLMResolver = [&](const std::string& provider, const std::string& model, int timeout_ms)
      -> base::Result<std::shared_ptr<Client>> {
    calls.emplace_back(provider, model, timeout_ms);
    if (fail) return base::Error::New("provider \"other\" has no usable base URL, key or model");
    return ClientFor(host_->URL());
  };
  RoundState s = Snapshot();
  auto a = m_->Round(base::Context(), "c1", 5, &s);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(),
            "manager.Round: resolve provider \"other\" for the meta-call: provider \"other\" has no usable base URL, "
            "key or model");

  // The resolver is asked again on the next step, and the client it now returns reaches the
  // loopback host; the chosen provider is logged once, for the successful step only.
  fail = false;
  auto b = Step(s, R"({"y":true})");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::make_tuple(std::string("other"), std::string("m2"), 1200));
  auto used = daemon_->log.Records("manager.round.llm_provider");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0]["provider_id"], "other");
  EXPECT_EQ(used[0]["model_id"], "m2");
}

// Every think block is removed, and an unclosed one drops the rest of the text. A leading fence is
// stripped only when the trimmed text starts with it, yet a closing fence is removed even when
// text precedes it. Empty input is an error.
TEST(ManagerResponse, ReasoningAndFencesAreStrippedAsWritten) {
  EXPECT_EQ(stripReasoning("a<think>x</think>b<think>y</think>c"), "abc");
  EXPECT_EQ(stripReasoning("keep<think>never closed"), "keep");
  EXPECT_EQ(stripCodeFence("  ```json\n{}\n```  "), "{}");
  EXPECT_EQ(stripCodeFence("```\n{}\n```"), "{}");
  EXPECT_EQ(stripCodeFence("see ```json {} ```"), "see ```json {}");  // text before a fence stays
  auto empty = parseManagerResponse("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "manager.parseManagerResponse: empty input");
}

}  // namespace
}  // namespace manager
