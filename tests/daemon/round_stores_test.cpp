// The round stores: held replies by generation and round end, rosters
// recorded once and waited for.
#include <gtest/gtest.h>

#include <thread>

#include "agentproto/global_agent.h"
#include "base/sync.h"
#include "daemon/round_stores.h"

namespace corund::daemon {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<RoundReply> Reply(const std::string& agent, int generation, const std::string& content = "") {
  auto r = std::make_shared<RoundReply>();
  r->AgentID = agent;
  r->Generation = generation;
  r->Content = content.empty() ? agent + std::to_string(generation) : content;
  return r;
}

std::vector<std::string> Contents(const std::vector<std::shared_ptr<RoundReply>>& replies) {
  std::vector<std::string> out;
  for (const auto& r : replies) out.push_back(r->Content);
  return out;
}

TEST(RoundReplyStore, HoldKeepsTheNewestReplyOfEachAgent) {
  RoundReplyStore s;
  EXPECT_TRUE(s.Hold(0, Reply("a", 1)));   // no round: post it yourself
  EXPECT_TRUE(s.Hold(7, nullptr));         // no reply
  EXPECT_EQ(s.Count(0), 0);

  EXPECT_FALSE(s.Hold(7, Reply("a", 1)));
  EXPECT_FALSE(s.Hold(7, Reply("b", 1)));
  EXPECT_FALSE(s.Hold(7, Reply("a", 2)));  // replaces a1, goes to the end
  EXPECT_FALSE(s.Hold(7, Reply("a", 2, "a2-again")));  // same generation replaces too
  EXPECT_EQ(s.Count(7), 2);

  // An older generation arriving late stays beside the newer one.
  EXPECT_FALSE(s.Hold(8, Reply("a", 2)));
  EXPECT_FALSE(s.Hold(8, Reply("a", 1)));
  EXPECT_EQ(Contents(s.Take(8)), (std::vector<std::string>{"a2", "a1"}));

  EXPECT_EQ(Contents(s.Take(7)), (std::vector<std::string>{"b1", "a2-again"}));
}

TEST(RoundReplyStore, NewerGenerationsDropOlderReplies) {
  RoundReplyStore s;
  EXPECT_EQ(s.CurrentGeneration(3), 0);
  s.Hold(3, Reply("a", 2));
  s.Hold(3, Reply("b", 3));
  s.Hold(3, Reply("c", 2));
  s.ObserveGeneration(3, 3);
  EXPECT_EQ(s.CurrentGeneration(3), 3);
  EXPECT_EQ(s.Count(3), 1);
  s.ObserveGeneration(3, 1);  // going back changes nothing
  EXPECT_EQ(s.CurrentGeneration(3), 3);
  EXPECT_EQ(Contents(s.Take(3)), (std::vector<std::string>{"b3"}));
  s.ObserveGeneration(0, 5);
  EXPECT_EQ(s.CurrentGeneration(0), 0);
}

TEST(RoundReplyStore, TakeEndsTheRound) {
  RoundReplyStore s;
  s.Hold(4, Reply("a", 1));
  EXPECT_EQ(s.Take(4).size(), 1u);
  EXPECT_EQ(s.Count(4), 0);
  EXPECT_TRUE(s.Take(4).empty());
  EXPECT_TRUE(s.Hold(4, Reply("b", 1)));  // late: post at once
  EXPECT_EQ(s.Count(4), 0);
  EXPECT_TRUE(s.Take(5).empty());  // a round never held still ends
  EXPECT_TRUE(s.Hold(5, Reply("a", 1)));
}

TEST(RoundRosterStore, FirstRecordingWinsAndListsAreCopies) {
  RoundRosterStore s;
  EXPECT_FALSE(s.Get(1));
  s.Record(1, {"a", "b"});
  s.Record(1, {"c"});
  EXPECT_EQ(s.Get(1), (std::vector<std::string>{"a", "b"}));

  s.Record(2, {});  // recorded and empty differs from none
  ASSERT_TRUE(s.Get(2));
  EXPECT_TRUE(s.Get(2)->empty());

  EXPECT_FALSE(s.Addressed(1));
  s.RecordAddressed(1, {"a"});
  s.RecordAddressed(1, {"b"});
  EXPECT_EQ(s.Addressed(1), (std::vector<std::string>{"a"}));

  s.Record(0, {"x"});
  s.RecordAddressed(-1, {"x"});
  EXPECT_FALSE(s.Get(0));
  EXPECT_FALSE(s.Addressed(-1));

  s.Forget(1);
  EXPECT_FALSE(s.Get(1));
  EXPECT_FALSE(s.Addressed(1));
  s.Record(1, {"d"});  // a forgotten round records afresh
  EXPECT_EQ(s.Get(1), (std::vector<std::string>{"d"}));
}

TEST(RoundRosterStore, AwaitReturnsOnRecordForgetOrTimeout) {
  RoundRosterStore s;
  s.Record(1, {"a"});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Await(1, 10s), (std::vector<std::string>{"a"}));  // recorded: no wait
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  EXPECT_FALSE(s.Await(2, 50ms));  // nothing comes

  // Two waiters of one round both wake on the recording.
  std::optional<std::vector<std::string>> got1, got2;
  std::thread w1([&] { got1 = s.Await(3, 30s); });
  std::thread w2([&] { got2 = s.Await(3, 30s); });
  std::this_thread::sleep_for(20ms);
  t0 = std::chrono::steady_clock::now();
  s.Record(3, {"b", "c"});
  w1.join();
  w2.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(got1, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(got2, got1);

  // Forgetting the round releases its waiter with nothing.
  std::optional<std::vector<std::string>> got3 = std::vector<std::string>{"sentinel"};
  base::Signal done;
  std::thread w3([&] {
    got3 = s.Await(4, 30s);
    done.Raise();
  });
  // Forget until the waiter is released (it may not be waiting yet).
  for (int i = 0; i < 1000 && !done.WaitFor(10ms); ++i) s.Forget(4);
  EXPECT_TRUE(done.Raised());
  w3.join();
  EXPECT_FALSE(got3);
}

}  // namespace
}  // namespace corund::daemon
