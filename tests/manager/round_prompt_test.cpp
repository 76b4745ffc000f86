/*
 * Checks how the round prompt is built from a wake. The input gathered from the wake, the agent's
 * own id, the addressed ids and whether addressing is known is turned into text added after the
 * base prompt: a descriptor block, a block of private messages and one addressing note, each
 * separated by a blank line. The parser behind the descriptor block refuses a descriptor whole on
 * any bad field.
 */
#include "manager/round_prompt.h"

#include <gtest/gtest.h>

namespace manager {
namespace {

using base::json::Bytes;

// This note is expected whenever addressing is not known, even for an agent that appears in the
// addressed list.
constexpr const char* kUnknownNote =
    "No addressing decision was recorded for this round on this machine: where your reply is delivered is "
    "decided by the host.";
// This note is expected when addressing is known and the agent's own id is among the addressed
// ids.
constexpr const char* kAddressedNote =
    "You are the agent this round's message is ADDRESSED TO: the reply you produce is the message the human "
    "reads.";
// This note is expected when addressing is known and the agent is not addressed, including when
// the addressed set is empty.
constexpr const char* kParticipantNote =
    "You are a participant in this round, not the addressed agent: the reply you produce stays inside the "
    "round, and only the addressed agent's reply is delivered to the human.";

agentproto::AgentWake RoundWake(int64_t round_id, std::string descriptor,
                                std::map<std::string, Bytes> priv = {}) {
  agentproto::AgentWake w;
  w.RoundID = round_id;
  w.RoundDescriptorJSON.data = std::move(descriptor);
  w.MPrivPayloads = std::move(priv);
  return w;
}

TEST(RoundPromptTest, GoldenPromptWithDescriptorPrivateMessagesAndNote) {
  // The frame's round id (9) differs from the descriptor's (7): the block
  // shows the descriptor's own.
  agentproto::AgentWake w = RoundWake(
      9,
      R"({"round_id":7,"c_task":"fix the build\nthen ship","out_neighbors":["a","b"],"sigma":["b","a"],"t":3,)"
      R"("extra":{"ignored":true}})",
      {{"b", Bytes{"from b\n"}}, {"a", Bytes{"hello"}}, {"c", Bytes{}}});
  // "a" is addressed and addressing is known, so the addressed note comes last. The unknown
  // "extra" key is ignored and c_task keeps its raw newline. A payload ending in a newline gets no
  // second one, and an empty payload prints a placeholder.
  roundPromptInput in = roundPromptInputFromWake(&w, "a", {"a"}, true);
  EXPECT_EQ(composeRoundPrompt("Do the task.", in),
            "Do the task.\n\n"
            "[round context] (the host's descriptor for this round)\n"
            "round_id: 7\n"
            "c_task: fix the build\nthen ship\n"
            "out_neighbors: [\"a\",\"b\"] (agent ids you may address in m_priv this round)\n"
            "sigma: [\"b\",\"a\"] (the round's aggregation order)\n"
            "t: 3 (the round number)\n"
            "\n\n"
            "[private messages routed to you] (one entry per sender; each was addressed to you alone)\n"
            "from a:\nhello\n"
            "from b:\nfrom b\n"
            "from c:\n(empty private message)\n"
            "\n\n" +
                std::string(kAddressedNote));
}

// Known addressing compares ids byte for byte, and an empty own id never counts as addressed, even
// when "" is in the list.
TEST(RoundPromptTest, AddressingNotes) {
  struct Case {
    const char* name;
    std::string self;
    std::vector<std::string> addressed;
    bool known;
    const char* note;
  };
  const Case cases[] = {
      {"unknown roster, even for the addressed agent", "a", {"a"}, false, kUnknownNote},
      {"unknown roster, nobody addressed", "a", {}, false, kUnknownNote},
      {"self addressed among several", "b", {"a", "b"}, true, kAddressedNote},
      {"another agent addressed", "c", {"a", "b"}, true, kParticipantNote},
      {"known but empty addressed set", "a", {}, true, kParticipantNote},
      {"empty self id never addressed", "", {""}, true, kParticipantNote},
      {"ids compare exactly, not by case", "A", {"a"}, true, kParticipantNote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agentproto::AgentWake w = RoundWake(5, "");
    std::string got = composeRoundPrompt("P", roundPromptInputFromWake(&w, c.self, c.addressed, c.known));
    // No descriptor and no private messages: the note alone follows the prompt.
    EXPECT_EQ(got, "P\n\n" + std::string(c.note));
  }
}

// A round id of zero or below returns the base prompt untouched, despite the descriptor and
// messages. A null wake yields round id 0 and no context but keeps the ids passed in.
TEST(RoundPromptTest, NoRoundLeavesThePromptUnchanged) {
  agentproto::AgentWake zero = RoundWake(0, R"({"round_id":7,"t":1})", {{"a", Bytes{"x"}}});
  agentproto::AgentWake negative = RoundWake(-3, R"({"round_id":7,"t":1})", {{"a", Bytes{"x"}}});
  EXPECT_EQ(composeRoundPrompt("P", roundPromptInputFromWake(&zero, "a", {"a"}, true)), "P");
  EXPECT_EQ(composeRoundPrompt("P", roundPromptInputFromWake(&negative, "a", {"a"}, true)), "P");
  roundPromptInput none = roundPromptInputFromWake(nullptr, "a", {"a"}, true);
  EXPECT_EQ(none.WakeRoundID, 0);
  EXPECT_FALSE(none.HasContext);
  EXPECT_EQ(none.SelfAgentID, "a");
  EXPECT_EQ(none.AddressedIDs, std::vector<std::string>{"a"});
  EXPECT_EQ(composeRoundPrompt("P", none), "P");
}

// An unparsable descriptor clears HasContext and drops only its own block; "z" is not addressed,
// so the participant note follows.
TEST(RoundPromptTest, BadDescriptorDropsOnlyTheDescriptorBlock) {
  agentproto::AgentWake w = RoundWake(4, "{not json", {{"a", Bytes{"hi\n"}}});
  roundPromptInput in = roundPromptInputFromWake(&w, "z", {"a"}, true);
  EXPECT_FALSE(in.HasContext);
  EXPECT_EQ(composeRoundPrompt("P", in),
            "P\n\n"
            "[private messages routed to you] (one entry per sender; each was addressed to you alone)\n"
            "from a:\nhi\n"
            "\n\n" +
                std::string(kParticipantNote));
}

// Every refused input yields ok false and a default context, never a partly filled one.
TEST(RoundPromptTest, ParseRoundContextIsAllOrNothing) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case refused[] = {
      {"empty", ""},
      {"not json", "round 7"},
      {"truncated", R"({"round_id":7)"},
      {"array", R"([1,2])"},
      {"null", "null"},
      {"string", R"("x")"},
      {"wrong type in one field", R"({"round_id":7,"c_task":"ok","t":"three"})"},
      {"list of numbers", R"({"round_id":7,"sigma":[1,2]})"},
      {"fraction as int", R"({"t":1.5})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ParsedRoundContext p = parseRoundContext(c.bytes);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.context, roundContext{});
  }

  ParsedRoundContext empty_object = parseRoundContext("{}");
  EXPECT_TRUE(empty_object.ok);
  EXPECT_EQ(empty_object.context, roundContext{});

  // 9007199254740993 is 2^53+1, which a double cannot hold, so the equality shows round_id is read
  // as an integer. A null list gives an empty list, and the unknown key "u" is ignored.
  ParsedRoundContext full = parseRoundContext(
      R"({"round_id":9007199254740993,"c_task":"t","out_neighbors":["x"],"sigma":null,"t":2,"u":1})");
  ASSERT_TRUE(full.ok);
  EXPECT_EQ(full.context.RoundID, 9007199254740993);
  EXPECT_EQ(full.context.CTask, "t");
  EXPECT_EQ(full.context.OutNeighbors, std::vector<std::string>{"x"});
  EXPECT_TRUE(full.context.Sigma.empty());
  EXPECT_EQ(full.context.T, 2);
}

// Every line is printed even when its value is empty or zero, and empty lists render as [].
TEST(RoundPromptTest, DescriptorBlockWithEmptyLists) {
  EXPECT_EQ(buildRoundDescriptorBlock(1, "", {}, {}, 0),
            "[round context] (the host's descriptor for this round)\n"
            "round_id: 1\n"
            "c_task: \n"
            "out_neighbors: [] (agent ids you may address in m_priv this round)\n"
            "sigma: [] (the round's aggregation order)\n"
            "t: 0 (the round number)\n");
}

TEST(RoundPromptTest, RenderAgentIDListEscapesMarkup) {
  struct Case {
    std::vector<std::string> ids;
    std::string want;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{"a", "b"}, R"(["a","b"])"},
      {{"<b>&co"}, R"(["\u003cb\u003e\u0026co"])"},
      {{"q\"uote\\", "line\nfeed"}, R"(["q\"uote\\","line\nfeed"])"},
      {{""}, R"([""])"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderAgentIDList(c.ids), c.want);
}

// No messages give an empty string with no header. Senders sort by raw bytes: "B" is 0x42, "b" is
// 0x62, and the accented name starts with 0xc3.
TEST(RoundPromptTest, PrivateBlockOrdersSendersByByte) {
  EXPECT_EQ(buildRoutedPrivBlock({}), "");
  // Upper case sorts before lower case, and a byte above 0x7f after both.
  std::string got = buildRoutedPrivBlock({{"b", Bytes{"2"}}, {"\xc3\xa9", Bytes{"3"}}, {"B", Bytes{"1"}}});
  EXPECT_EQ(got,
            "[private messages routed to you] (one entry per sender; each was addressed to you alone)\n"
            "from B:\n1\n"
            "from b:\n2\n"
            "from \xc3\xa9:\n3\n");
}

}  // namespace
}  // namespace manager
