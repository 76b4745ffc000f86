// The responder decision in process, over fixed vectors: who wins by score,
// mention and coordinator pick, the fallbacks of a daemon without the model
// or without a free encode slot, one shared decision for the frames of one
// message, and what each frame hands to the wake function and to the
// routing report.
#include <gtest/gtest.h>

#include <thread>

#include "routing/responder.h"
#include "routing/routing_fixture.h"

namespace routing {
namespace {

using namespace std::chrono_literals;
using agentproto::WakeCandidate;
using routingtest::AtCosine;
using routingtest::Axis;
using routingtest::Hub;
using routingtest::HumanWake;

const std::vector<WakeCandidate> kFour = {{"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}, {"d", "delta"}};

std::vector<WakeCandidate> FirstN(size_t n) { return {kFour.begin(), kFour.begin() + n}; }

// Remote candidates whose frame vectors score the given cosines against the
// message "msg".
agentproto::AgentWake ScoredWake(const std::vector<float>& scores, const std::string& addressee = "") {
  auto w = HumanWake("m1", "msg", FirstN(scores.size()), addressee);
  for (size_t i = 0; i < scores.size(); ++i) w.ProfileVecs[kFour[i].AgentID] = AtCosine(scores[i]);
  return w;
}

TEST(ResponderRules, CloseToBestOnWholeThousandths) {
  struct Case {
    float score, best;
    bool close;
  } cases[] = {
      {0.68f, 0.80f, true},     // 680 x 100 = 800 x 85
      {0.679f, 0.80f, false},   //
      {0.6804f, 0.80f, true},   // rounds to 680
      {0.0f, 0.0004f, false},   // a best below one thousandth has no close ones
      {-0.2f, -0.1f, false},    //
      {0.001f, 0.001f, true},   // the smallest best that has
      {0.8f, 0.8f, true},
  };
  for (const auto& c : cases) EXPECT_EQ(closeToBest(c.score, c.best), c.close) << c.score << " vs " << c.best;
  EXPECT_FLOAT_EQ(roundScore(0.6795001f), 0.68f);
  EXPECT_FLOAT_EQ(roundScore(-0.0005001f), -0.001f);  // half away from zero
  EXPECT_FLOAT_EQ(roundScore(0.0004f), 0.0f);
}

TEST(ResponderDecide, WinnersByScore) {
  struct Case {
    const char* name;
    std::vector<float> scores;  // per candidate a, b, c, d in frame order
    std::vector<std::string> winners;
  } cases[] = {
      {"0.80 and 0.68 both win", {0.80f, 0.68f}, {"a", "b"}},
      {"0.679 is below 85 percent of 0.80", {0.80f, 0.679f}, {"a"}},
      {"a best of 0.0004 rounds to 0 and wins alone", {0.0004f, 0.0003f}, {"a"}},
      {"a negative best still wins", {-0.1f, -0.2f}, {"a"}},
      {"equal scores keep frame order", {0.3f, 0.7f, 0.7f}, {"b", "c"}},
      {"at most three winners", {0.9f, 0.89f, 0.88f, 0.87f}, {"a", "b", "c"}},
      {"a gap ends the list", {0.9f, 0.5f, 0.88f}, {"a", "c"}},
      {"the best need not be listed first", {0.5f, 0.9f}, {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub({{"msg", Axis(0)}});
    WakeHandler h = handlerFor(hub.d, &hub.receiver);
    auto dec = decideResponder(h, ScoredWake(c.scores));
    EXPECT_EQ(dec.Reason, "best_match");
    EXPECT_EQ(dec.Winners, c.winners);
    EXPECT_EQ(dec.Winner, c.winners.front());
    EXPECT_EQ(dec.WinnerSlug, c.winners.front() == "a" ? "alpha" : c.winners.front() == "b" ? "bravo" : "charlie");
    ASSERT_EQ(dec.Scores.size(), c.scores.size());
    for (size_t i = 0; i < c.scores.size(); ++i)
      EXPECT_FLOAT_EQ(dec.Scores[kFour[i].AgentID], roundScore(c.scores[i])) << kFour[i].AgentID;
    // The winners after the first are close matches; the others were
    // routed elsewhere.
    for (size_t i = 1; i < c.winners.size(); ++i) EXPECT_EQ(candidateReason(c.winners[i], dec), "close_match");
    for (size_t i = 0; i < c.scores.size(); ++i) {
      const auto& id = kFour[i].AgentID;
      if (std::find(c.winners.begin(), c.winners.end(), id) == c.winners.end()) {
        EXPECT_EQ(candidateReason(id, dec), "routed_to_other") << id;
      }
    }
  }
}

TEST(ResponderDecide, CoordinatorPickTakesUpToThreeRunningAgentsInItsOrder) {
  Hub hub({{"msg", Axis(0)}});
  WakeHandler h = handlerFor(hub.d, &hub.receiver);
  // x wrote the message, so its own gate refuses it.
  auto w = HumanWake("m1", "msg", {{"x", "xray"}, {"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}, {"d", "delta"}});
  w.AuthorKind = "agent";
  w.AuthorAgentID = "x";
  w.ChosenResponders = {"x", "a", "a", "b", "c", "d"};
  w.CoordinatorAgentID = "a";
  auto dec = decideResponder(h, w);
  EXPECT_EQ(dec.Reason, "coordinator_pick");
  EXPECT_EQ(dec.Winners, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(dec.Winner, "a");
  EXPECT_EQ(dec.WinnerSlug, "alpha");
  EXPECT_EQ(dec.CoordinatorAgentID, "a");
  EXPECT_EQ(dec.CoordinatorSlug, "alpha");  // taken from the candidates when the frame names none
  EXPECT_TRUE(dec.Scores.empty());
  EXPECT_EQ(candidateReason("b", dec), "coordinator_pick");
  EXPECT_EQ(candidateReason("c", dec), "coordinator_pick");
  EXPECT_EQ(candidateReason("d", dec), "routed_to_other");
  EXPECT_EQ(candidateReason("x", dec), "self_message");

  // A pick of nobody who runs does not apply: the scores decide.
  w.ChosenResponders = {"x", "zz"};
  w.ProfileVecs = {{"a", AtCosine(0.2f)}, {"b", AtCosine(0.9f)}};
  dec = decideResponder(h, w);
  EXPECT_EQ(dec.Reason, "best_match");
  EXPECT_EQ(dec.Winners, (std::vector<std::string>{"b"}));
  EXPECT_TRUE(dec.CoordinatorAgentID.empty());
}

TEST(ResponderDecide, MentionsComeFirst) {
  Hub hub({{"msg", Axis(0)}, {"@bravo and @delta, please look", Axis(0)}, {"@charlie what do you think", Axis(0)}});
  WakeHandler h = handlerFor(hub.d, &hub.receiver);
  // Two of four mentioned: only they are scored, and the pick is ignored.
  auto w = ScoredWake({0.95f, 0.5f, 0.9f, 0.9f});
  w.Text = "@bravo and @delta, please look";
  w.ChosenResponders = {"a"};
  w.ProfileVecs["b"] = AtCosine(0.5f);
  w.ProfileVecs["d"] = AtCosine(0.9f);
  auto dec = decideResponder(h, w);
  EXPECT_EQ(dec.Reason, "best_match");
  EXPECT_EQ(dec.Winners, (std::vector<std::string>{"d"}));
  EXPECT_EQ(dec.Scores.size(), 2u);
  EXPECT_EQ(dec.Scores.count("a"), 0u);
  EXPECT_EQ(candidateReason("a", dec), "routed_to_other");
  EXPECT_EQ(candidateReason("b", dec), "routed_to_other");
  EXPECT_TRUE(dec.Gates["d"].MentionBypass);

  // One mentioned: it wins without a score.
  w.Text = "@charlie what do you think";
  dec = decideResponder(h, w);
  EXPECT_EQ(dec.Reason, "mention_bypass_ok");
  EXPECT_EQ(dec.Winners, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(dec.Scores.empty());

  // Nobody passes the gates: the first refusal's reason, no winner.
  w.Text = "msg";
  w.MessageCount = 25;
  dec = decideResponder(h, w);
  EXPECT_EQ(dec.Reason, "message_cap");
  EXPECT_TRUE(dec.Winners.empty());
  EXPECT_EQ(candidateReason("a", dec), "message_cap");
}

TEST(ResponderDecide, FallbacksWithoutScores) {
  struct Case {
    const char* name;
    bool semantic;
    bool remote_c;      // a third candidate hosted elsewhere, its vector in the frame
    bool hold_slots;    // every encode slot taken for the whole decision
    std::string text;   // "broken" fails to encode
    bool profile_vecs;  // the hosted agents have profile texts
    std::string reason;
    std::string why;    // of the order-fallback warning, when one is expected
  } cases[] = {
      {"no model, all local", false, false, false, "msg", true, "order_fallback",
       "semantic routing disabled on this corund"},
      {"no model, some remote", false, true, false, "msg", true, "routed_to_other", ""},
      {"all local without profile texts", true, false, false, "msg", false, "order_fallback",
       "no candidate has a profile vector"},
      {"encode fails, all local", true, false, false, "broken", true, "order_fallback",
       "message encode failed: table encoder: \"broken\" fails"},
      {"encode fails, some remote", true, true, false, "broken", true, "classifier_error", ""},
      {"no slot within 2 s, some remote", true, true, true, "msg", true, "classifier_queue_full", ""},
      {"no slot within 2 s, all local", true, false, true, "msg", true, "order_fallback",
       "message encode failed: classifier: encode slot busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub({{"msg", Axis(0)}, {"pa", AtCosine(0.2f)}, {"pb", AtCosine(0.9f)}}, c.semantic, {"broken"});
    hub.Host("a", "alpha", c.profile_vecs ? "pa" : "");
    hub.Host("b", "bravo", c.profile_vecs ? "pb" : "");
    auto w = HumanWake("m1", c.text, FirstN(c.remote_c ? 3 : 2));
    if (c.remote_c) w.ProfileVecs = {{"a", AtCosine(0.2f)}, {"b", AtCosine(0.9f)}, {"c", AtCosine(0.5f)}};
    WakeHandler h = handlerFor(hub.d, &hub.receiver);
    if (c.hold_slots)
      for (int i = 0; i < corund::daemon::kEncodeSlots; ++i) hub.d.Routing().EncodeSem.acquire();
    const auto start = std::chrono::steady_clock::now();
    auto dec = decideResponder(h, w);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.hold_slots) {
      hub.d.Routing().EncodeSem.release(corund::daemon::kEncodeSlots);
      EXPECT_GE(took, 1900ms);
      EXPECT_EQ(hub.d.DaemonMetrics->QueueFull->Load(), 1);
    }
    EXPECT_EQ(dec.Reason, c.reason);
    auto fallback = hub.Records("classifier.responder.order_fallback");
    if (c.reason == "order_fallback") {
      EXPECT_EQ(dec.Winners, (std::vector<std::string>{"a"}));
      EXPECT_EQ(dec.WinnerSlug, "alpha");
      ASSERT_EQ(fallback.size(), 1u);
      EXPECT_EQ(fallback[0]["why"], c.why);
      EXPECT_EQ(fallback[0]["winner"], "alpha");
      EXPECT_EQ(fallback[0]["candidates"], 2);
    } else {
      EXPECT_TRUE(dec.Winners.empty());
      EXPECT_TRUE(dec.Winner.empty());
      EXPECT_TRUE(fallback.empty());
      // Every candidate reports the decision's own reason.
      EXPECT_EQ(candidateReason("b", dec), c.reason);
    }
    const bool encode_failed = c.text == "broken" || c.hold_slots;
    EXPECT_EQ(hub.Records("classifier.responder.encode_failed").size(), encode_failed ? 1u : 0u);
    if (c.text == "broken") {
      EXPECT_EQ(hub.d.DaemonMetrics->ClassifierErrors->Load(), 1);
    }
  }
}

TEST(ResponderDecide, LocalCandidatesUseTheirTurnWindows) {
  // b's profile is far from the message, but the channel's recent turns
  // since b last spoke are about b's subject.
  Hub lifted({{"msg", Axis(0)}, {"pa", AtCosine(0.6f)}, {"pb", Axis(2)}, {"b said\nmsg", Axis(2)}});
  lifted.Host("a", "alpha", "pa");
  lifted.Host("b", "bravo", "pb");
  classifier::TurnMessage said{"t0", "b said", "agent", "b", base::Time::Now()};
  lifted.d.Routing().Turns->Append("ch", said);
  lifted.d.Routing().Turns->Append("ch", {"m1", "msg", "human", "", base::Time::Now()});
  WakeHandler h = handlerFor(lifted.d, &lifted.receiver);
  auto dec = decideResponder(h, HumanWake("m1", "msg", FirstN(2)));
  EXPECT_EQ(dec.Reason, "best_match");
  EXPECT_EQ(dec.Winners, (std::vector<std::string>{"b"}));
  EXPECT_FLOAT_EQ(dec.Scores["b"], 1.0f);
  EXPECT_FLOAT_EQ(dec.Scores["a"], 0.6f);
  // One window per local candidate (a never spoke: its window is the same
  // two turns).
  EXPECT_EQ(lifted.encoder->Calls("b said\nmsg"), 2);

  // Vectors that come in the frame get no window.
  auto w = HumanWake("m2", "msg", FirstN(3));
  w.ProfileVecs = {{"a", AtCosine(0.6f)}, {"b", Axis(2)}, {"c", AtCosine(0.1f)}};
  dec = decideResponder(h, w);
  EXPECT_EQ(dec.Winners, (std::vector<std::string>{"a"}));
  EXPECT_EQ(lifted.encoder->Calls("b said\nmsg"), 2);
}

TEST(ResponderHandle, FramesOfOneMessageShareOneDecision) {
  Hub hub({{"msg", Axis(0)}});
  // A slow model, so the three frames overlap.
  hub.encoder->SetDelay(100ms);
  std::vector<std::thread> frames;
  for (const char* to : {"a", "b", "c"})
    frames.emplace_back([&, to] { hub.Wake(ScoredWake({0.9f, 0.5f, 0.1f}, to)); });
  for (auto& t : frames) t.join();

  EXPECT_EQ(hub.encoder->Calls("msg"), 1);
  EXPECT_EQ(hub.Records("classifier.responder.decided").size(), 1u);
  auto decided = hub.Records("classifier.responder.decided");
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0]["reason"], "best_match");
  EXPECT_EQ(decided[0]["winner"], "alpha");
  EXPECT_EQ(decided[0]["winners"], base::json::Value::parse(R"(["alpha"])"));
  EXPECT_EQ(decided[0]["candidates"], 3);
  EXPECT_EQ(decided[0]["in_running"], 3);
  EXPECT_EQ(decided[0]["scores"], base::json::Value::parse(R"({"a":0.9,"b":0.5,"c":0.1})"));

  auto decisions = hub.Decisions();
  ASSERT_EQ(decisions.size(), 3u);
  std::map<std::string, corund::daemon::WakeDecision> by;
  for (const auto& d : decisions) by[d.RecipientAgentID] = d;
  EXPECT_EQ(by["a"].Decision, corund::daemon::WakeVerdict::kWake);
  EXPECT_EQ(by["a"].Reason, "best_match");
  EXPECT_FLOAT_EQ(by["a"].Cosine, 0.9f);
  EXPECT_EQ(by["a"].RecipientSlug, "alpha");
  EXPECT_EQ(by["a"].LoopGates.SelfFilter, "pass");
  EXPECT_EQ(by["a"].LoopGates.MentionBypass, "n/a");
  ASSERT_TRUE(by["a"].Messages);
  ASSERT_EQ(by["a"].Messages->size(), 1u);
  EXPECT_EQ(by["a"].Messages->front().ID, "m1");
  for (const char* other : {"b", "c"}) {
    EXPECT_EQ(by[other].Decision, corund::daemon::WakeVerdict::kNoWake) << other;
    EXPECT_EQ(by[other].Reason, "routed_to_other") << other;
    EXPECT_FALSE(by[other].Messages) << other;
  }
  EXPECT_FLOAT_EQ(by["b"].Cosine, 0.5f);
  EXPECT_EQ(hub.d.Routing().Responders->Len(), 1u);
}

TEST(ResponderHandle, AddresseeIsTheFrameAgentElseTheFirstWinnerHostedHere) {
  struct Case {
    const char* name;
    std::vector<WakeCandidate> candidates;
    std::string addressee;  // the frame's globalAgentId
    std::string decision, reason, recipient, gates;
    size_t checked;  // routing report entries: the candidates hosted here
  } cases[] = {
      {"sole hosted candidate wakes", {{"a", "alpha"}}, "", "wake", "sole_agent", "a", "pass", 1},
      {"sole candidate hosted elsewhere", {{"x", "xray"}}, "", "no_wake", "routed_to_other", "", "-", 0},
      // The host sent the frame for x here, so x answers from here.
      {"frame for a winner not in the profile set", {{"x", "xray"}}, "x", "wake", "sole_agent", "x", "pass", 0},
      {"frame for a candidate that did not win", {{"a", "alpha"}, {"x", "xray"}}, "x", "no_wake", "routed_to_other",
       "x", "pass", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub({{"msg", Axis(0)}});
    hub.Host("a", "alpha", "");
    WakeHandler h = handlerFor(hub.d, &hub.receiver);
    auto w = std::make_shared<const agentproto::AgentWake>(HumanWake("m1", "msg", c.candidates, c.addressee));
    handleResponder(h, w, std::chrono::steady_clock::now());
    auto decisions = hub.Decisions();
    ASSERT_EQ(decisions.size(), 1u);
    const auto& d = decisions[0];
    EXPECT_EQ(corund::daemon::VerdictText(d.Decision), c.decision);
    EXPECT_EQ(d.Reason, c.reason);
    EXPECT_EQ(d.RecipientAgentID, c.recipient);
    EXPECT_EQ(d.LoopGates.SelfFilter, c.gates);
    EXPECT_EQ(d.LoopGates.EdgeCheck, c.gates);
    EXPECT_EQ(h.Routing.Checked.size(), c.checked);
    EXPECT_EQ(hub.d.Routing().Inbox->Get("ch").size(), c.decision == "wake" ? 1u : 0u);
  }
}

TEST(ResponderHandle, CoordinatorPickFillsTheReport) {
  Hub hub({{"msg", Axis(0)}});
  hub.Host("a", "alpha", "");
  hub.Host("k", "lead", "");
  WakeHandler h = handlerFor(hub.d, &hub.receiver);
  auto w = HumanWake("m1", "msg", {{"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}}, "a");
  w.ChosenResponders = {"b", "a"};
  w.CoordinatorAgentID = "k";
  w.CoordinatorSlug = "lead";
  w.CoordinatorNotes = {{"b", "knows the API"}, {"a", "second opinion"}};
  handleResponder(h, std::make_shared<const agentproto::AgentWake>(w), std::chrono::steady_clock::now());

  ASSERT_EQ(h.Routing.Checked.size(), 1u);
  EXPECT_EQ(h.Routing.Checked[0].AgentID, "a");
  EXPECT_TRUE(h.Routing.Checked[0].Accepted);
  EXPECT_EQ(h.Routing.Checked[0].Reason, "coordinator_pick");
  EXPECT_EQ(h.Routing.Coordinator, "lead");
  EXPECT_EQ(h.Routing.CoordinatorID, "k");
  EXPECT_EQ(h.Routing.Picked, (std::vector<std::string>{"bravo", "alpha"}));
  EXPECT_EQ(h.Routing.Note, "knows the API");
  EXPECT_TRUE(h.Routing.ReportCoordinator);

  auto decisions = hub.Decisions();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].Decision, corund::daemon::WakeVerdict::kWake);
  EXPECT_EQ(decisions[0].Reason, "coordinator_pick");
  EXPECT_EQ(decisions[0].Cosine, 0.0f);
}

}  // namespace
}  // namespace routing
