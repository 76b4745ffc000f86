// Multi-agent addressing in process over fixed vectors: the selection with
// its 32-bit margin, and whole frames through the wake entry of a daemon
// hosting two agents (one message encode, turn windows, rosters, rounds,
// the addressed set and every no-wake reason).
#include <gtest/gtest.h>

#include <cmath>

#include "routing/multi_agent.h"
#include "routing/routing_fixture.h"

namespace routing {
namespace {

using classifier::Decision;
using routingtest::Axis;
using routingtest::Hub;
using routingtest::Vec;

// Gate decisions handed to selectRosterWith, one per candidate; as the cases show, kMention lets
// its candidate win over higher scores and kCapped refuses with its own reason, which the verdict
// carries.
const Decision kOk{true, "ok", false};
const Decision kMention{true, "mention_bypass_ok", true};
const Decision kCapped{false, "message_cap", false};

// With the threshold at 0.65, a clear leader below it is accepted only if its cosine is at least
// 0.02 over the next: 0.50 against 0.45 is accepted, 0.50 against 0.49 leaves both out.
TEST(MultiAgentSelect, Verdicts) {
  // 0.05f minus the float after 0.03f is exactly 0.02f in 32-bit floats,
  // though below 0.02 in 64-bit arithmetic; one float further is under.
  const float gap_exact = std::nextafter(0.03f, 1.0f);
  // 0.05f minus this value is one float step under 0.02f, so the leader no longer counts as clear.
  const float gap_under = std::nextafter(gap_exact, 1.0f);
  // Each case gives a cosine and a gate decision per candidate, whether the frame is part of a
  // round, and the expected (accepted, reason) pair per candidate.
  struct Case {
    const char* name;
    std::vector<float> cosines;
    std::vector<Decision> gates;
    bool round;
    std::vector<std::pair<bool, std::string>> verdicts;
  } cases[] = {
      {"both at or above the threshold", {0.70f, 0.69f}, {kOk, kOk}, false, {{true, "ok"}, {true, "ok"}}},
      {"a clear leader below the threshold", {0.50f, 0.45f}, {kOk, kOk}, false,
       {{true, "ok"}, {false, "below_threshold"}}},
      {"too close below the threshold", {0.50f, 0.49f}, {kOk, kOk}, false,
       {{false, "below_threshold"}, {false, "below_threshold"}}},
      {"a gap of exactly 0.02 in float32", {0.05f, gap_exact}, {kOk, kOk}, false,
       {{true, "ok"}, {false, "below_threshold"}}},
      {"a gap one step under 0.02", {0.05f, gap_under}, {kOk, kOk}, false,
       {{false, "below_threshold"}, {false, "below_threshold"}}},
      {"alone below the threshold", {0.10f}, {kOk}, false, {{true, "ok"}}},
      {"a mention wins over scores", {0.90f, 0.10f}, {kOk, kMention}, false,
       {{false, "not_addressed"}, {true, "mention_bypass_ok"}}},
      {"gates refuse first", {0.90f, 0.10f}, {kCapped, kOk}, false,
       {{false, "message_cap"}, {false, "below_threshold"}}},
      {"a round accepts every allowed candidate", {0.10f, 0.05f, 0.04f}, {kOk, kOk, kCapped}, true,
       {{true, "ok"}, {true, "ok"}, {false, "message_cap"}}},
      {"a round keeps the mention rule", {0.10f, 0.05f}, {kMention, kOk}, true,
       {{true, "mention_bypass_ok"}, {false, "not_addressed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Candidates get the ids A, B, C by position with the same slug, so verdicts are matched by
    // index.
    ScoredList candidates;
    for (size_t i = 0; i < c.cosines.size(); ++i)
      candidates.push_back({std::string(1, char('A' + i)), "s", c.cosines[i]});
    auto got = selectRosterWith(candidates, c.gates, c.round, 0.65f);
    ASSERT_EQ(got.size(), c.verdicts.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Verdicts come back in input order, one per candidate, each naming its own index.
      EXPECT_EQ(got[i].Index, i);
      EXPECT_EQ(got[i].Accepted, c.verdicts[i].first) << i;
      EXPECT_EQ(got[i].Reason, c.verdicts[i].second) << i;
    }
  }
}

// A message vector whose cosines with the axes of A and B are a and b.
Vec Msg(float a, float b) {
  // Four dimensions: A's and B's cosines in the first two, the rest of the unit length in the
  // third, the fourth left at 0.
  Vec v(4, 0.0f);
  v[0] = a;
  v[1] = b;
  // Computed in double and clamped at 0 so that a² + b² slightly over 1 gives no NaN; Msg(0.6,
  // 0.8) gets 0 here.
  v[2] = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - double(a) * a - double(b) * b)));
  return v;
}

// A frame written by another agent in channel "ch"; an empty id leaves MessageID empty, while
// TraceID is always "tr-" plus the id.
agentproto::AgentWake AgentFrame(const std::string& id, const std::string& text) {
  agentproto::AgentWake w;
  w.ChannelID = "ch";
  w.MessageID = id.empty() ? "" : "m-" + id;
  w.TraceID = "tr-" + id;
  w.AuthorKind = "agent";
  w.AuthorAgentID = "other";
  w.Text = text;
  w.MessageCount = 1;
  return w;
}

// One expected decision record, compared in the order the hub records them.
struct Want {
  std::string decision, reason, recipient;
  float cosine;
};

// Each case maps message texts to encoder vectors, may change the hub or the frame before the
// wake, and lists the decisions expected.
TEST(MultiAgentHandle, Frames) {
  struct Case {
    const char* name;
    std::map<std::string, Vec> vectors;  // message texts
    std::function<void(Hub&, agentproto::AgentWake&)> setup;
    std::vector<Want> want;
  } cases[] = {
      {"0.50 / 0.49: ambiguous", {{"t", Msg(0.50f, 0.49f)}}, nullptr, {{"no_wake", "ambiguous_match", "A", 0.50f}}},
      {"0.50 / 0.45: A by fallback", {{"t", Msg(0.50f, 0.45f)}}, nullptr,
       {{"wake", "best_match_fallback", "A", 0.50f}}},
      {"0.70 / 0.69: both match", {{"t", Msg(0.70f, 0.69f)}}, nullptr,
       {{"wake", "cosine_match", "A", 0.70f}, {"wake", "cosine_match", "B", 0.69f}}},
      {"equal scores below the threshold", {{"t", Msg(0.30f, 0.30f)}}, nullptr,
       {{"no_wake", "ambiguous_match", "A", 0.30f}}},
      {"a mention of B", {{"@bravo look", Msg(0.70f, 0.10f)}},
       [](Hub&, agentproto::AgentWake& w) { w.Text = "@bravo look"; },
       {{"wake", "mention_bypass_ok", "B", 0.10f}}},
      {"a frame for B while only A is accepted", {{"t", Msg(0.50f, 0.45f)}},
       [](Hub&, agentproto::AgentWake& w) { w.GlobalAgentID = "B"; },
       {{"no_wake", "routed_to_other", "B", 0.45f}}},
      {"a frame for A wakes A alone", {{"t", Msg(0.70f, 0.69f)}},
       [](Hub&, agentproto::AgentWake& w) { w.GlobalAgentID = "A"; }, {{"wake", "cosine_match", "A", 0.70f}}},
      {"a round frame accepts everybody allowed", {{"t", Msg(0.10f, 0.05f)}},
       [](Hub&, agentproto::AgentWake& w) { w.RoundID = 4; },
       {{"wake", "best_match_fallback", "A", 0.10f}, {"wake", "best_match_fallback", "B", 0.05f}}},
      {"a round continuation for B", {},
       [](Hub&, agentproto::AgentWake& w) {
         // A round continuation with no message id and blank text must not be encoded (see the
         // check after the wake) and wakes B with cosine 0.
         w.RoundID = 3;
         w.GlobalAgentID = "B";
         w.MessageID.clear();
         w.Text = "  ";
       },
       {{"wake", "round_addressed", "B", 0.0f}}},
      {"a roster without the frame's agent", {{"t", Msg(0.70f, 0.69f)}},
       [](Hub& hub, agentproto::AgentWake& w) {
         // Round 5's roster holds only A, so a frame naming B is refused without a recipient.
         hub.d.Runs().RoundRosters.Record(5, {"A"});
         w.RoundID = 5;
         w.GlobalAgentID = "B";
       },
       {{"no_wake", "not_in_roster", "", 0.0f}}},
      {"a roster that leaves nobody", {{"t", Msg(0.70f, 0.69f)}},
       [](Hub& hub, agentproto::AgentWake& w) {
         // A roster of Z alone leaves no hosted candidate, which is reported as below_threshold.
         hub.d.Runs().RoundRosters.Record(6, {"Z"});
         w.RoundID = 6;
       },
       {{"no_wake", "below_threshold", "", 0.0f}}},
      {"every encode slot taken", {{"t", Msg(0.70f, 0.69f)}},
       [](Hub& hub, agentproto::AgentWake&) {
         // Holding every encode slot makes the wake refuse before encoding; the slots are released
         // after the checks.
         for (int i = 0; i < corund::daemon::kEncodeSlots; ++i) hub.d.Routing().EncodeSem.acquire();
       },
       {{"no_wake", "classifier_queue_full", "", 0.0f}}},
      {"the encode fails", {}, [](Hub&, agentproto::AgentWake& w) { w.Text = "broken"; },
       {{"no_wake", "classifier_error", "", 0.0f}}},
      {"a turn window lifts B above A", {{"t", Msg(0.70f, 0.40f)}, {"b said\nt", Msg(0.0f, 0.80f)}},
       [](Hub& hub, agentproto::AgentWake&) {
         // A prior turn by B makes the encoder see "b said\nt", scored 0.80 for B, which is
         // recorded before A's plain match.
         hub.d.Routing().Turns->Append("ch", {"m0", "b said", "agent", "B", base::Time::Now()});
       },
       {{"wake", "turn_window", "B", 0.80f}, {"wake", "cosine_match", "A", 0.70f}}},
  };
  // Taken by reference because the profile texts are added to each case's vectors.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Profile texts for A and B, one axis each, so a message's cosines are the first two entries
    // of its vector.
    c.vectors["pa"] = Axis(0);
    c.vectors["pb"] = Axis(1);
    // Encoding "broken" fails, which the classifier_error case relies on.
    Hub hub(c.vectors, true, {"broken"});
    hub.Host("A", "alpha", "pa");
    hub.Host("B", "bravo", "pb");
    auto w = AgentFrame("1", "t");
    if (c.setup) c.setup(hub, w);
    hub.Wake(w);
    auto got = hub.Decisions();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(corund::daemon::VerdictText(got[i].Decision), c.want[i].decision);
      EXPECT_EQ(got[i].Reason, c.want[i].reason);
      EXPECT_EQ(got[i].RecipientAgentID, c.want[i].recipient);
      EXPECT_NEAR(got[i].Cosine, c.want[i].cosine, 1e-6);
      EXPECT_FALSE(got[i].Messages);
      // A no_wake shows "-" for both loop gates; a wake shows the self filter passed and the
      // recipient's own slug.
      if (got[i].Decision == corund::daemon::WakeVerdict::kNoWake) {
        EXPECT_EQ(got[i].LoopGates.SelfFilter, "-");
        EXPECT_EQ(got[i].LoopGates.MentionBypass, "-");
      } else {
        EXPECT_EQ(got[i].LoopGates.SelfFilter, "pass");
        EXPECT_EQ(got[i].RecipientSlug, got[i].RecipientAgentID == "A" ? "alpha" : "bravo");
      }
    }
    // One frame's text is encoded once even when both agents wake, and not at all for a blank
    // continuation or when no slot is free.
    const bool encoded = w.Text != "  " && c.want[0].reason != "classifier_queue_full";
    EXPECT_EQ(hub.encoder->Calls(w.Text), encoded ? 1 : 0);
    if (c.want[0].reason == "classifier_queue_full") {
      EXPECT_EQ(hub.d.DaemonMetrics->QueueFull->Load(), 1);
      // Gives back the slots taken in setup.
      hub.d.Routing().EncodeSem.release(corund::daemon::kEncodeSlots);
    }
  }
}

TEST(MultiAgentHandle, RoundAddressedSetIsRecordedOnceAndReused) {
  Hub hub({{"pa", Axis(0)}, {"pb", Axis(1)}, {"t", Msg(0.50f, 0.45f)}});
  hub.Host("A", "alpha", "pa");
  hub.Host("B", "bravo", "pb");
  // The first frame of round 9 wakes both (a round accepts everybody
  // allowed) and records the addressed set, selected without the round rule:
  // below the threshold only A leads clearly.
  auto w = AgentFrame("1", "t");
  w.RoundID = 9;
  hub.Wake(w);
  // The set comes from selection without the round rule: 0.50 against 0.45 leaves A alone.
  auto addressed = hub.d.Runs().RoundRosters.Addressed(9);
  ASSERT_TRUE(addressed);
  EXPECT_EQ(*addressed, (std::vector<std::string>{"A"}));
  // A later frame of the round, naming B, would select both; it reuses the
  // recorded set.
  auto w2 = AgentFrame("2", "t");
  w2.RoundID = 9;
  w2.GlobalAgentID = "B";
  w2.ThreadID = "another thread";  // the first frame's wakes made edges in its own
  hub.Wake(w2);
  EXPECT_EQ(*hub.d.Runs().RoundRosters.Addressed(9), (std::vector<std::string>{"A"}));

  // The first record computes the set from two candidates with one addressed; the second reuses
  // it.
  auto recorded = hub.Records("addressed_set.recorded");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["reused"], false);
  EXPECT_EQ(recorded[0]["addressed"], 1);
  EXPECT_EQ(recorded[0]["candidates"], 2);
  EXPECT_EQ(recorded[1]["reused"], true);
  // Without a live connection the frame is dropped, which is no failure.
  EXPECT_EQ(hub.Records("round_addressed.reported").size(), 2u);

  // The first frame woke A and B, the second B.
  auto got = hub.Decisions();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].RecipientAgentID, "A");
  EXPECT_EQ(got[1].RecipientAgentID, "B");
  EXPECT_EQ(got[2].RecipientAgentID, "B");
  for (const auto& d : got) EXPECT_EQ(d.Decision, corund::daemon::WakeVerdict::kWake);
}

// A round frame naming B whose text mentions alpha, scored 0.9 for A and 0.1 for B.
TEST(MultiAgentHandle, NamedFrameInARoundIsAddressedDespiteAMention) {
  Hub hub({{"pa", Axis(0)}, {"pb", Axis(1)}, {"@alpha go", Msg(0.9f, 0.1f)}});
  hub.Host("A", "alpha", "pa");
  hub.Host("B", "bravo", "pb");
  auto w = AgentFrame("1", "@alpha go");
  w.RoundID = 2;
  w.GlobalAgentID = "B";
  // B is woken even though the text mentions A, since the frame names B.
  hub.Wake(w);
  auto got = hub.Decisions();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Decision, corund::daemon::WakeVerdict::kWake);
  EXPECT_EQ(got[0].RecipientAgentID, "B");
  // The wake reason follows the candidate, not the promotion.
  EXPECT_EQ(got[0].Reason, "best_match_fallback");
  // The addressed set is selected without the promotion: A alone.
  EXPECT_EQ(*hub.d.Runs().RoundRosters.Addressed(2), (std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace routing
