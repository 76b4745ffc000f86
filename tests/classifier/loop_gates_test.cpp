// Loop gates: the order of the rules, edges per thread, and what counts as
// a mention of a handle.
#include <gtest/gtest.h>

#include "agentproto/global_agent.h"
#include "classifier/loop_gates.h"

namespace classifier {
namespace {

agentproto::AgentWake Wake(std::string author_kind, std::string author_agent, std::string text,
                           std::string thread = "", int64_t count = 0) {
  agentproto::AgentWake w;
  w.AuthorKind = std::move(author_kind);
  w.AuthorAgentID = std::move(author_agent);
  w.Text = std::move(text);
  w.ThreadID = std::move(thread);
  w.MessageCount = count;
  return w;
}

TEST(Mentions, Table) {
  const std::string long_handle(33, 'a');
  struct Case {
    std::string handle, text;
    bool want;
  } cases[] = {
      // by the pattern
      {"writer", "@writer", true},
      {"writer", "@writer.", true},
      {"writer", "hi @writer", true},
      {"writer", "hi\t@writer, please", true},
      // through the words
      {"writer", "@Writer", true},
      {"writer", "@writer:", true},
      {"writer", "writers", true},
      {"writer", "writr", true},
      {"writer", "writ", false},
      {"writer", "wiser", false},
      {"writer", "email@writer.com", true},  // "writer" is a word of its own
      // shorter than 4: only the pattern
      {"ops", "@ops", true},
      {"ops", "ping @ops!", true},
      {"ops", "ops", false},
      {"ops", "@ops:", false},
      {"ops", "@Ops", false},
      {"ops", "x@ops", false},
      // 4 bytes: exact word or pattern
      {"docs", "docs", true},
      {"docs", "read the DOCS", true},
      {"docs", "doc", false},
      {"docs", "docsy", false},
      // 13 bytes, 2 edits
      {"code-reviewer", "@code-reviewer", true},
      {"code-reviewer", "codereviewer", true},
      {"code-reviewer", "code reviewer", false},
      // handles the pattern cannot find
      {"my_agent", "@my_agent", false},
      {"my_agent", "myagent", true},
      {long_handle, "@" + long_handle, true},
      {long_handle, "hello " + long_handle.substr(0, 31), true},  // a prefix two shorter, 2 edits allowed
      // never
      {"", "@ hello", false},
      {"", "", false},
      // letters beyond ASCII are words too; lower-casing is Unicode's
      {"zoë-bot", "ZOË-BOT", false},  // the hyphen splits the text into "zoë" and "bot"
      {"zoëbot", "ZOËBOT", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isMentioned(c.text, c.handle), c.want) << c.handle << " in \"" << c.text << '"';
}

TEST(Mentions, WordsAndDistances) {
  EXPECT_EQ(handleTokens("Hi @Code_Reviewer, ship-it! Straße 42"),
            (std::vector<std::string>{"hi", "code", "reviewer", "ship", "it", "straße", "42"}));
  EXPECT_TRUE(handleTokens("  ...  ").empty());
  EXPECT_EQ(editDistance("", "abc"), 3u);
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(editDistance("zoë", "zoe"), 1u);  // characters, not bytes
  EXPECT_EQ(maxHandleEdits(4), 0);
  EXPECT_EQ(maxHandleEdits(5), 1);
  EXPECT_EQ(maxHandleEdits(7), 1);
  EXPECT_EQ(maxHandleEdits(8), 2);
  EXPECT_FALSE(handleMatches("", "writer"));
  // Invalid UTF-8 neither crashes nor forms words.
  EXPECT_FALSE(isMentioned(std::string("\xff\xfe writer\xc3", 10), "docs"));
}

TEST(LoopGates, RulesInOrder) {
  LoopGates g(20);
  g.SetSelf("B", "bob-the-builder");
  struct Case {
    std::string name;
    agentproto::AgentWake wake;
    Decision want;
  } cases[] = {
      {"own message, even mentioning itself", Wake("agent", "B", "@bob-the-builder"), {false, "self_message", false}},
      {"cap reached wins over a mention", Wake("human", "", "@bob-the-builder", "", 20), {false, "message_cap", false}},
      {"one under the cap", Wake("human", "", "hello", "", 19), {true, "ok", false}},
      {"mention", Wake("human", "", "@bob-the-builder do it"), {true, "mention_bypass_ok", true}},
      {"a human's own id is no self message", Wake("human", "B", "hello"), {true, "ok", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(g.Evaluate(c.wake), c.want) << c.name;

  LoopGates off(0);
  EXPECT_EQ(off.EvaluateFor("B", "bob", Wake("human", "", "x", "", 1000)), (Decision{true, "ok", false}));
}

TEST(LoopGates, EdgesPerThread) {
  LoopGates g;
  g.SetSelf("B", "builder");
  auto first = Wake("agent", "A", "a plan", "T");
  EXPECT_EQ(g.Evaluate(first).Reason, "ok");
  g.RecordWake(first);
  EXPECT_EQ(g.Evaluate(Wake("agent", "A", "another plan", "T")), (Decision{false, "edge_already_exists", false}));
  EXPECT_EQ(g.Evaluate(Wake("agent", "A", "another plan", "T2")).Reason, "ok");
  EXPECT_EQ(g.Evaluate(Wake("agent", "A", "over to you, builder", "T")).Reason, "mention_bypass_ok");
  // The edge is A -> B only.
  EXPECT_EQ(g.EvaluateFor("C", "carol", Wake("agent", "A", "x", "T")).Reason, "ok");
  // People never record or meet an edge.
  g.RecordWakeFor("T3", "human", "H", "B");
  EXPECT_EQ(g.Evaluate(Wake("agent", "H", "x", "T3")).Reason, "ok");
  EXPECT_EQ(g.Evaluate(Wake("human", "A", "x", "T")).Reason, "ok");
  // All wakes outside a thread share the empty thread id.
  g.RecordWakeFor("", "agent", "A", "B");
  EXPECT_EQ(g.Evaluate(Wake("agent", "A", "x", "")).Reason, "edge_already_exists");
}

}  // namespace
}  // namespace classifier
