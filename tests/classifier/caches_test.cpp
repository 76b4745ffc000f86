// Routing memory: the inbox and turn buffer at their limits, turn windows,
// and the caches' vectors, ranking and failures.
#include <gtest/gtest.h>

#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/history.h"

namespace classifier {
namespace {

// Fails every Encode, to show that caches keep their earlier state and that constructors prefix
// the encoder's message.
class FailingEncoder : public Encoder {
 public:
  base::Result<std::vector<float>> Encode(const base::Context&, const std::string&) override {
    return base::Error::New("model crashed");
  }
};

// Copies out the vector behind a VecPtr, or an empty one for null, so results compare by value in
// EXPECT_EQ.
std::vector<float> V(const VecPtr& p) { return p ? *p : std::vector<float>{}; }

TEST(MockEncoder, KnownTextsAndZeros) {
  MockEncoder enc({{"hello", {1, 0}}});
  EXPECT_EQ(*enc.Encode({}, "hello"), (std::vector<float>{1, 0}));
  // A text without an entry still gets a vector of kMockDimension; its cosine with itself is 0, as
  // for any vector of zero length.
  auto other = *enc.Encode({}, "anything else");
  EXPECT_EQ(other.size(), kMockDimension);
  EXPECT_FLOAT_EQ(Cosine(other, other), 0);
  EXPECT_FLOAT_EQ(Cosine({1, 0}, {1, 0}), 1);
  // Vectors of different lengths give a cosine of 0 rather than an error.
  EXPECT_FLOAT_EQ(Cosine({1, 0}, {1, 0, 0}), 0);
}

TEST(Inbox, KeepsTheLastPerChannel) {
  auto inbox = NewInbox(kInboxPerChannel);
  // 21 appends to an inbox of 20 evict only the first, leaving "2" through "21" oldest first.
  for (int i = 1; i <= 21; ++i) inbox->Append("c", agentproto::Message{std::to_string(i), "chat.message"});
  auto got = inbox->Get("c");
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front().ID, "2");
  EXPECT_EQ(got.back().ID, "21");
  EXPECT_TRUE(inbox->Get("never").empty());
}

TEST(TurnBuffer, SameMessageOnceAndTheOldestDropped) {
  auto turns = NewTurnBuffer(kTurnsPerChannel);
  turns->Append("c", {"m1", "a"});
  turns->Append("c", {"m1", "a"});  // the next candidate's frame of the same message
  turns->Append("c", {"m2", "b"});
  turns->Append("c", {"m1", "a"});  // after another turn it counts again
  turns->Append("c", {"", "x"});
  turns->Append("c", {"", "x"});
  // Six appends keep five: only the repeat of m1 directly after m1 is dropped, and the two turns
  // with an empty ID are both kept.
  EXPECT_EQ(turns->Since("c", "", 0).size(), 5u);
  // 60 turns into a buffer of 50 drop ids 0 to 9, so the oldest left is "10".
  for (int i = 0; i < 60; ++i) turns->Append("d", {std::to_string(i), "t"});
  auto d = turns->Since("d", "", 0);
  ASSERT_EQ(d.size(), 50u);
  EXPECT_EQ(d.front().ID, "10");
}

TEST(TurnBuffer, Windows) {
  // 12 turns; agent "me" wrote turn 1 (0-based) unless said otherwise.
  auto make = [](int me_at) {
    // A buffer of 50 holding turns 0 to 11, with the turn at me_at (none when -1) written by "me".
    auto b = NewTurnBuffer(50);
    for (int i = 0; i < 12; ++i) {
      TurnMessage t{std::to_string(i), "t" + std::to_string(i)};
      if (i == me_at) t.AuthorAgentID = "me";
      b->Append("c", t);
    }
    return b;
  };
  auto ids = [](const std::vector<TurnMessage>& w) {
    std::string out;
    for (const auto& t : w) out += (out.empty() ? "" : ",") + t.ID;
    return out;
  };
  struct Case {
    int me_at;
    std::string agent;
    int limit;
    std::string want;
  } cases[] = {
      {-1, "me", 8, "4,5,6,7,8,9,10,11"},         // never spoke: the last 8
      {-1, "me", 0, "0,1,2,3,4,5,6,7,8,9,10,11"},  // no limit
      {-1, "", 3, "9,10,11"},
      {1, "me", 8, "1,5,6,7,8,9,10,11"},  // its own turn, then the last 7
      {1, "me", 1, "1"},
      {1, "me", 0, "1,2,3,4,5,6,7,8,9,10,11"},
      {11, "me", 8, "11"},  // it spoke last
  };
  // With a limit, the agent's turn comes first and the newest turns fill the rest, e.g. me at 1
  // and limit 8 gives 1 then 5 to 11; limit 0 runs from the agent's turn, or the start, to the
  // end.
  for (const auto& c : cases)
    EXPECT_EQ(ids(make(c.me_at)->Since("c", c.agent, c.limit)), c.want) << c.me_at << "/" << c.limit;
  // A channel never appended to gives an empty window.
  EXPECT_TRUE(NewTurnBuffer(5)->Since("none", "me", 8).empty());

  // Each turn's text is trimmed, empty ones are skipped, and the rest are joined with newlines.
  EXPECT_EQ(WindowText({{"1", "  a \n"}, {"2", ""}, {"3", "b"}}), "a\nb");
  EXPECT_EQ(WindowText({{"1", "  "}, {"2", "\t"}}), "");
}

TEST(Caches, UpdateClearAndFailure) {
  auto enc = std::make_shared<MockEncoder>(std::map<std::string, std::vector<float>>{{"p", {0.5f}}, {"q", {1, 0}}});
  ProfileCache profile(enc);
  ASSERT_FALSE(profile.Update("p", "slug"));
  EXPECT_EQ(V(profile.Vec()), std::vector<float>{0.5f});
  EXPECT_EQ(profile.Slug(), "slug");
  // Kept to show that a later Update installs a new vector rather than writing over the one handed
  // out.
  VecPtr kept = profile.Vec();
  ASSERT_FALSE(profile.Update("", "slug2"));  // an empty text clears the vector
  EXPECT_EQ(profile.Vec(), nullptr);
  EXPECT_EQ(profile.Slug(), "slug2");
  EXPECT_EQ(*kept, std::vector<float>{0.5f});  // a vector handed out is never changed

  auto broken = std::make_shared<ProfileCache>(std::make_shared<FailingEncoder>());
  // Clearing with an empty text needs no encoding, so even the failing encoder succeeds.
  ASSERT_FALSE(broken->Update("", "s"));
  // A failed encoding returns true and leaves Text and Slug as the last successful Update set
  // them.
  EXPECT_TRUE(broken->Update("new", "s2"));
  EXPECT_EQ(broken->Text(), "");
  EXPECT_EQ(broken->Slug(), "s");

  auto need = NewNeedCache(enc, "q");
  ASSERT_TRUE(need.ok());
  EXPECT_EQ(V((*need)->Vec()), (std::vector<float>{1, 0}));
  auto failed_need = NewNeedCache(std::make_shared<FailingEncoder>(), "x");
  ASSERT_FALSE(failed_need.ok());
  // Each constructor names what it was encoding before the encoder's own message.
  EXPECT_EQ(failed_need.error().Message(), "encode need: model crashed");
  auto failed_profile = NewProfileCache(std::make_shared<FailingEncoder>(), "x", "s");
  ASSERT_FALSE(failed_profile.ok());
  EXPECT_EQ(failed_profile.error().Message(), "encode profile: model crashed");
  EXPECT_TRUE(NewProfileCache(std::make_shared<FailingEncoder>(), "", "s").ok());  // nothing to encode
}

TEST(ProfileSet, RankingAndEntries) {
  auto enc = std::make_shared<MockEncoder>(std::map<std::string, std::vector<float>>{
      {"east", {1, 0}}, {"north", {0, 1}}, {"diag", {1, 1}}, {"east again", {2, 0}}});
  auto set = NewProfileSet(enc);
  ASSERT_FALSE(set->Upsert("b", "east", "bee"));
  ASSERT_FALSE(set->Upsert("a", "east again", "ay"));  // same direction: a tie with b
  ASSERT_FALSE(set->Upsert("c", "north", "cee"));
  ASSERT_FALSE(set->Upsert("d", "", "dee"));  // stored without a vector
  // An empty agent id is ignored, so Len counts a, b, c and d.
  ASSERT_FALSE(set->Upsert("", "east", "none"));
  EXPECT_EQ(set->Len(), 4u);
  // Only entries with a vector are ranked, highest cosine first; a and b both score 1 and come out
  // a before b, though b was added first.
  auto ranked = set->Score({1, 0});
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].AgentID, "a");
  EXPECT_EQ(ranked[1].AgentID, "b");
  EXPECT_FLOAT_EQ(ranked[0].Cosine, ranked[1].Cosine);
  EXPECT_EQ(ranked[2], (ScoredProfile{"c", "cee", 0}));
  // An empty query vector ranks nothing.
  EXPECT_TRUE(set->Score({}).empty());
  std::string text, slug;
  // An entry without a vector is still found by Lookup, while Vec gives null for it.
  ASSERT_TRUE(set->Lookup("d", &text, &slug));
  EXPECT_EQ(slug, "dee");
  EXPECT_EQ(set->Vec("d"), nullptr);
  EXPECT_FALSE(set->Lookup("zz", nullptr, nullptr));

  // A failed encoding leaves the entry as it was.
  ProfileSet failing(std::make_shared<FailingEncoder>());
  // A failed encoding returns true and adds nothing, so Len stays 0.
  EXPECT_TRUE(failing.Upsert("a1", "p", "s"));
  EXPECT_EQ(failing.Len(), 0u);
}

}  // namespace
}  // namespace classifier
