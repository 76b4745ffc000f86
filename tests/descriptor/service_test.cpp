// The descriptor service's passes on a fake clock, with a scripted model
// client, a recording emitter and an encoder that fails on demand.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <set>

#include "base/format.h"
#include "descriptor/service.h"
#include "observability/logger.h"

namespace descriptor {
namespace {

using namespace std::chrono_literals;

class ScriptedLLM : public LLMClient {
 public:
  base::Result<std::string> Complete(const base::Context& ctx, const std::string& system,
                                     const PromptInput& input) override {
    std::unique_lock<std::mutex> lock(mu);
    calls.push_back({system, input});
    if (block) {
      gate.wait(lock, [&] { return !block || ctx.IsDone(); });
    }
    if (answers.empty()) return std::string("{}");
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    block = false;
    gate.notify_all();
  }
  struct Call {
    std::string system;
    PromptInput input;
  };
  std::mutex mu;
  std::condition_variable gate;
  bool block = false;
  std::deque<base::Result<std::string>> answers;
  std::vector<Call> calls;
};

class RecordingEmitter : public DescriptorEmitter {
 public:
  base::Error PushDirty(const base::Context&, const std::map<std::string, Descriptors>& cache,
                        const std::vector<std::string>& dirty) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail > 0) {
      --fail;
      return base::Error::New("emitter: status 503 body busy");
    }
    pushes.push_back(dirty);
    last = cache;
    return {};
  }
  std::mutex mu;
  int fail = 0;
  std::vector<std::vector<std::string>> pushes;
  std::map<std::string, Descriptors> last;
};

// Encodes a text as {its length}; fails the texts it is told to.
class FakeEncoder : public classifier::Encoder {
 public:
  base::Result<std::vector<float>> Encode(const base::Context&, const std::string& text) override {
    if (failing.count(text)) return base::Error::New("encoder broke");
    return std::vector<float>{static_cast<float>(text.size())};
  }
  std::set<std::string> failing;
};

class FixedHistory : public ChannelHistory {
 public:
  std::vector<Message> Recent(const std::string&, int) override { return messages; }
  std::vector<Message> messages;
};

std::string Answer(const std::string& need, const std::string& offer, const std::string& extra = "") {
  return R"({"a1":{"needText":")" + need + R"(","offerText":")" + offer + "\"}" + extra + "}";
}

struct Harness {
  Harness() {
    cfg.Enabled = true;
    cfg.Prompt = "write descriptors";
    cfg.MaxConcurrentLLMCalls = 1;
    cfg.MaxLLMCallsPerHour = 100;
    cfg.WindowSeconds = 3600;
    cfg.BudgetExceededAction = "fallback_static";
    cfg.ServeAgents = {"a1", "a2"};
    cfg.StaticText["a1"] = {"static need a1", "static offer a1", {}, {}, 0, {}, kSourceStatic};
    observability::Logger::Options o;
    o.level = observability::Level::kDebug;
    o.sinks.push_back([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mu);
      log_text += line;
    });
    log = std::make_shared<observability::Logger>(o);
  }
  void Build() {
    Options opts;
    opts.Now = [this] {
      std::lock_guard<std::mutex> lock(clock_mu);
      return now;
    };
    opts.Log = log;
    opts.LLM = llm;
    svc = New(encoder, history, emitter, m, cfg, opts);
    for (const auto& id : served) svc->AddServedAgent(id);
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(clock_mu);
    now = now.Add(d);
  }
  void Pass(const std::string& channel = "c1") {
    agentproto::AgentWake wake;
    wake.ChannelID = channel;
    wake.Text = "please review the patch, mail me at dev@example.com";
    svc->OnMessage(base::Context::Background(), wake);
  }
  int64_t Fallback(const std::string& reason) { return m->FallbackTotal->WithLabelValues({reason})->Load(); }
  size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(log_mu);
    size_t n = 0;
    for (size_t at = log_text.find(needle); at != std::string::npos; at = log_text.find(needle, at + 1)) ++n;
    return n;
  }

  Config cfg;
  std::vector<std::string> served = {"a1", "a2"};
  std::shared_ptr<ScriptedLLM> llm = std::make_shared<ScriptedLLM>();
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<FakeEncoder> encoder = std::make_shared<FakeEncoder>();
  std::shared_ptr<FixedHistory> history = std::make_shared<FixedHistory>();
  std::shared_ptr<Metrics> m = NewMetrics(nullptr);
  std::shared_ptr<observability::Logger> log;
  std::mutex log_mu, clock_mu;
  std::string log_text;
  base::Time now = base::Time::FromUnix(1'800'000'000);
  std::shared_ptr<Descriptor> svc;
};

// One pass each, from a fresh service.
TEST(DescriptorPass, OutcomesOfOnePass) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    std::vector<base::Result<std::string>> answers;
    size_t llm_calls;
    std::vector<std::vector<std::string>> pushes;
    std::string fallback;  // the reason counted, "" for none
    std::string log;       // a line the pass writes, "" for none
    std::map<std::string, std::string> cached;  // agent -> source
  };
  const base::Error timeout = base::Errorf("http call: %w", base::ErrDeadlineExceeded());
  std::vector<Case> cases = {
      {"model answer, an agent not served ignored", nullptr, {Answer("n1", "o1", R"(,"zz":{"needText":"x"})")}, 1,
       {{"a1"}}, "", "", {{"a1", kSourceOrchestrator}}},
      {"call error falls back to static texts", nullptr, {base::Error::New("llm call status 500: boom")}, 1,
       {{"a1", "a2"}}, "error", "orchestrator: fallback to static",
       {{"a1", kSourceStaticFallback}, {"a2", kSourceStaticFallback}}},
      {"time-out falls back with its own reason", nullptr, {timeout}, 1, {{"a1", "a2"}}, "timeout",
       "\"reason\":\"timeout\"", {{"a1", kSourceStaticFallback}, {"a2", kSourceStaticFallback}}},
      {"answer in a code fence is malformed", nullptr, {"```json\n" + Answer("n1", "o1") + "\n```"}, 1, {},
       "malformed", "", {}},
      {"prose is malformed", nullptr, {std::string("Here are the descriptors you asked for.")}, 1, {}, "malformed",
       "", {}},
      {"empty answer is malformed", nullptr, {std::string("  \n")}, 1, {}, "malformed", "", {}},
      {"no served agents: nothing at all", [](Harness& h) { h.served.clear(); }, {Answer("n1", "o1")}, 0, {}, "",
       "", {}},
      {"budget 0, fallback_static", [](Harness& h) { h.cfg.MaxLLMCallsPerHour = 0; }, {}, 0, {{"a1", "a2"}},
       "budget_exceeded", "orchestrator: fallback to static",
       {{"a1", kSourceStaticFallback}, {"a2", kSourceStaticFallback}}},
      {"budget 0, alert_only",
       [](Harness& h) {
         h.cfg.MaxLLMCallsPerHour = 0;
         h.cfg.BudgetExceededAction = "alert_only";
       },
       {}, 0, {{"a1", "a2"}}, "budget_exceeded", "orchestrator: budget exceeded (alert_only)",
       {{"a1", kSourceStaticFallback}, {"a2", kSourceStaticFallback}}},
      {"budget 0, disable",
       [](Harness& h) {
         h.cfg.MaxLLMCallsPerHour = 0;
         h.cfg.BudgetExceededAction = "disable";
       },
       {}, 0, {{"a1", "a2"}}, "budget_exceeded", "orchestrator disabled (budget_exceeded_action=disable)",
       {{"a1", kSourceStaticFallback}, {"a2", kSourceStaticFallback}}},
      {"need text that does not encode skips that agent",
       [](Harness& h) { h.encoder->failing = {"bad need"}; },
       {std::string(R"({"a1":{"needText":"bad need","offerText":"o"},"a2":{"needText":"n2","offerText":"o2"}})")},
       1, {{"a2"}}, "", "orchestrator: encode failed", {{"a2", kSourceOrchestrator}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.setup) c.setup(h);
    h.llm->answers.assign(c.answers.begin(), c.answers.end());
    h.Build();
    h.Pass();
    EXPECT_EQ(h.llm->calls.size(), c.llm_calls);
    EXPECT_EQ(h.emitter->pushes, c.pushes);
    for (const char* reason : {"budget_exceeded", "timeout", "error", "malformed"})
      EXPECT_EQ(h.Fallback(reason), c.fallback == reason ? 1 : 0) << reason;
    if (!c.log.empty()) {
      EXPECT_EQ(h.Count(c.log), 1u) << h.log_text;
    }
    std::map<std::string, std::string> cached;
    for (const auto& [id, d] : h.svc->Snapshot()) cached[id] = d.Source;
    EXPECT_EQ(cached, c.cached);
    EXPECT_EQ(h.svc->DescriptorDisabled(), c.name == "budget 0, disable");
    EXPECT_EQ(h.m->LLMCallsTotal->Load(), static_cast<int64_t>(c.llm_calls));
    EXPECT_EQ(h.m->EmissionTotal->Load(), c.fallback.empty() && !c.pushes.empty() ? 1 : 0);
  }
}

TEST(DescriptorPass, EntriesCarryTextsVectorsVersionAndTime) {
  Harness h;
  h.llm->answers.push_back(Answer("needs reviews", "offers tests"));
  h.Build();
  h.Pass();
  auto a1 = h.svc->Snapshot().at("a1");
  EXPECT_EQ(a1.NeedText, "needs reviews");
  EXPECT_EQ(a1.NeedVec, std::vector<float>{13});
  EXPECT_EQ(a1.OfferVec, std::vector<float>{12});
  EXPECT_EQ(a1.EmissionVersion, 1);
  EXPECT_EQ(a1.EmittedAt, h.now);
  // The model is given the prompt, the wake, the pass's agents and the cache.
  ASSERT_EQ(h.llm->calls.size(), 1u);
  EXPECT_EQ(h.llm->calls[0].system, "write descriptors");
  EXPECT_EQ(h.llm->calls[0].input.NonLLMAgents, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(h.llm->calls[0].input.RecentMessages.empty());
  // A static fallback for an agent without static texts encodes empty texts
  // once; a second fallback finds them cached and uploads nothing new.
  h.llm->answers.push_back(base::Error::New("down"));
  h.llm->answers.push_back(base::Error::New("down"));
  h.Pass();
  h.Pass();
  auto a2 = h.svc->Snapshot().at("a2");
  EXPECT_EQ(a2.NeedText, "");
  EXPECT_EQ(a2.Source, kSourceStaticFallback);
  EXPECT_EQ(a2.EmissionVersion, 2);  // the version of the pass, not a new one
  EXPECT_EQ(h.emitter->pushes.size(), 2u);
  EXPECT_EQ(h.Count("\"pushed\":0"), 1u) << h.log_text;
}

TEST(DescriptorPass, RecentMessagesAreRedactedButTheWakeTextIsNot) {
  Harness h;
  h.cfg.PromptOpts.IncludeRecentMessages = true;
  h.cfg.PromptOpts.RedactionEnabled = true;
  h.cfg.PromptOpts.ExtraPatterns = {"ticket-[0-9]+"};
  h.history->messages = {{"", "write to ana@example.org", h.now}, {"a2", "see ticket-42", h.now}};
  h.Build();
  h.Pass();
  ASSERT_EQ(h.llm->calls.size(), 1u);
  const auto& in = h.llm->calls[0].input;
  ASSERT_EQ(in.RecentMessages.size(), 2u);
  EXPECT_EQ(in.RecentMessages[0].Content, "write to [REDACTED:EMAIL]");
  EXPECT_EQ(in.RecentMessages[1].Content, "see [REDACTED:EXTRA_0]");
  EXPECT_NE(in.Message->Text.find("dev@example.com"), std::string::npos);
}

TEST(DescriptorPass, ThrottleCountsAfterTheReconciliation) {
  Harness h;
  h.cfg.ThrottleMs = 1000;
  h.llm->answers.push_back(Answer("n1", "o1"));
  h.llm->answers.push_back(Answer("n2", "o2"));
  h.Build();
  h.Pass("c1");
  h.Pass("c2");  // throttled, but its channel was reconciled first
  EXPECT_EQ(h.m->ThrottledTotal->Load(), 1);
  EXPECT_EQ(h.llm->calls.size(), 1u);
  EXPECT_EQ(h.Count("orchestrator.reconcile.skipped"), 2u);
  EXPECT_EQ(h.Count("\"channel_id\":\"c2\""), 1u);
  h.Advance(1000ms);
  h.Pass("c1");  // same channel and set: not reconciled again
  EXPECT_EQ(h.llm->calls.size(), 2u);
  EXPECT_EQ(h.Count("orchestrator.reconcile.skipped"), 2u);
  h.svc->RemoveServedAgent("a2");  // a new served set is reconciled again
  h.Advance(1000ms);
  h.Pass("c1");
  EXPECT_EQ(h.Count("orchestrator.reconcile.skipped"), 3u);
}

TEST(DescriptorPass, UnchangedTextsAreNotUploadedButFailedUploadsAreRetried) {
  Harness h;
  h.emitter->fail = 1;
  for (std::string a : {Answer("n1", "o1"), Answer("n1", "o1"), Answer("n1", "o1"), std::string("not json")})
    h.llm->answers.push_back(a);
  h.Build();
  h.Pass();  // upload fails
  EXPECT_EQ(h.Count("orchestrator: PushDirty failed"), 1u);
  EXPECT_TRUE(h.emitter->pushes.empty());
  h.emitter->fail = 1;
  h.Pass();  // nothing changed, the failed upload goes again and fails again
  EXPECT_TRUE(h.emitter->pushes.empty());
  h.llm->answers.push_front(Answer("n1", "o1"));
  h.Pass();  // nothing changed, and now the retry lands
  EXPECT_EQ(h.emitter->pushes, (std::vector<std::vector<std::string>>{{"a1"}}));
  EXPECT_EQ(h.m->EmissionTotal->Load(), 1);
  h.Pass();  // unchanged and uploaded: nothing
  h.Pass();  // malformed: nothing either
  EXPECT_EQ(h.emitter->pushes.size(), 1u);
  EXPECT_EQ(h.m->EmissionTotal->Load(), 1);
}

TEST(DescriptorPass, DisabledPassesStopUntilTheFlagIsCleared) {
  Harness h;
  h.cfg.MaxLLMCallsPerHour = 1;
  h.cfg.WindowSeconds = 60;
  h.cfg.BudgetExceededAction = "disable";
  h.llm->answers.push_back(Answer("n1", "o1"));
  h.llm->answers.push_back(Answer("n2", "o2"));
  h.Build();
  h.Pass();  // the one call of the window
  h.Pass();  // budget exceeded: fallback, disabled
  EXPECT_TRUE(h.svc->DescriptorDisabled());
  EXPECT_EQ(h.Fallback("budget_exceeded"), 1);
  h.Pass();  // stops at the flag: nothing counted
  EXPECT_EQ(h.Fallback("budget_exceeded"), 1);
  EXPECT_EQ(h.llm->calls.size(), 1u);
  EXPECT_TRUE(h.svc->Budget().Exceeded());
  h.Advance(61s);
  EXPECT_FALSE(h.svc->Budget().Exceeded());
  h.svc->SetDescriptorDisabled(false);
  h.Pass();
  EXPECT_EQ(h.llm->calls.size(), 2u);
}

TEST(DescriptorPass, SlotCapacityZeroDoesNotBlock) {
  Harness h;
  h.cfg.MaxConcurrentLLMCalls = 0;
  h.Build();
  EXPECT_EQ(h.svc->Slots(), 1);
  EXPECT_EQ(h.Count("one model call at a time"), 1u);
  auto done = std::async(std::launch::async, [&] { h.Pass(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(h.llm->calls.size(), 1u);
}

TEST(DescriptorPass, AStoppingDaemonReleasesAPassWaitingForASlot) {
  Harness h;
  h.llm->block = true;
  h.Build();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  agentproto::AgentWake wake;
  wake.ChannelID = "c1";
  auto first = std::async(std::launch::async, [&, c = ctx] { h.svc->OnMessage(c, wake); });
  for (bool started = false; !started; std::this_thread::sleep_for(1ms)) {
    std::lock_guard<std::mutex> lock(h.llm->mu);
    started = !h.llm->calls.empty();
  }
  auto second = std::async(std::launch::async, [&, c = ctx] { h.svc->OnMessage(c, wake); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);  // waits for the slot
  cancel();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  h.llm->Release();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(h.llm->calls.size(), 1u);
  EXPECT_EQ(h.m->LLMCallsTotal->Load(), 1);
}

TEST(DescriptorConfigUpdate, AppliesOnlyGivenValues) {
  Harness h;
  h.Build();
  h.svc->UpdateConfig("", 0, 0, 0, "", {}, "");
  Config same = h.svc->HostConfig();
  EXPECT_EQ(same.Prompt, "write descriptors");
  EXPECT_EQ(same.ServeAgents, (std::vector<std::string>{"a1", "a2"}));
  h.svc->UpdateConfig("new prompt", 500, 1, 0, "alert_only", {"a2"}, "t1");
  Config c = h.svc->HostConfig();
  EXPECT_EQ(c.Prompt, "new prompt");
  EXPECT_EQ(c.ThrottleMs, 500);
  EXPECT_EQ(c.MaxLLMCallsPerHour, 1);
  EXPECT_EQ(c.WindowSeconds, 3600);
  EXPECT_EQ(c.BudgetExceededAction, "alert_only");
  EXPECT_EQ(c.UpdatedAt, "t1");
  EXPECT_FALSE(c.Serves("a1"));
  EXPECT_EQ(c.StaticText.count("a1"), 1u);  // static texts stay the file's
  EXPECT_EQ(h.Count("orchestrator.config.applied"), 2u);
  EXPECT_EQ(h.Count("\"serve_agents_count\":1"), 1u);
  // The budget was resized to one call: the second pass exceeds it.
  h.llm->answers.push_back(std::string(R"({"a2":{"needText":"n","offerText":"o"}})"));
  h.Pass();
  h.Advance(1s);  // past the new throttle
  h.Pass();
  EXPECT_EQ(h.llm->calls.size(), 1u);
  EXPECT_EQ(h.Fallback("budget_exceeded"), 1);
  EXPECT_EQ(h.Count("orchestrator: budget exceeded (alert_only)"), 1u);
}

TEST(DescriptorParsing, StrictJSONObjectOfTexts) {
  auto ok = parseDescriptorResponse(" {\"a1\":{\"needText\":\"n\"},\"a2\":{\"offerText\":\"o\",\"x\":1}} \n");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->at("a1").NeedText, "n");
  EXPECT_EQ(ok->at("a1").OfferText, "");
  EXPECT_EQ(ok->at("a2").OfferText, "o");
  EXPECT_EQ(parseDescriptorResponse("").error().Message(), "parse: empty response");
  for (const char* bad : {"[1,2]", "{\"a1\":\"text\"}", "{\"a1\":{\"needText\":3}}", "{\"a1\":{}} trailing"}) {
    auto r = parseDescriptorResponse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message().rfind("parse: ", 0), 0u) << r.error().Message();
  }
  EXPECT_TRUE(isTimeout(base::Errorf("http call: %w", base::ErrDeadlineExceeded())));
  EXPECT_FALSE(isTimeout(base::Errorf("http call: %w", base::ErrCanceled())));
}

TEST(DescriptorBudget, SlidingWindow) {
  base::Time now = base::Time::FromUnix(1000);
  auto b = NewWindowedBudget(10s, 2, [&] { return now; });
  EXPECT_FALSE(b->Exceeded());
  b->Record();
  now = now.Add(5s);
  b->Record();
  EXPECT_TRUE(b->Exceeded());
  now = now.Add(5s);  // the first call lies exactly at the window's edge: kept
  EXPECT_TRUE(b->Exceeded());
  now = now.Add(1ns);
  EXPECT_FALSE(b->Exceeded());
  b->SetCap(-3, 10s);
  EXPECT_TRUE(b->Exceeded());  // a cap of 0 is always exceeded
}

}  // namespace
}  // namespace descriptor
