// Action lines, tool calls as actions, and one dispatch to the host.
#include <gtest/gtest.h>

#include "runtimes/agent_actions.h"
#include "testhost/testhost.h"

namespace runtimes {
namespace {

using testhost::Json;

// The table fixes the grammar: the verb must be uppercase and the line must end at the closing
// bracket, so a trailing space or "\r" rejects it. A leading "#" or "@" is stripped, and a bare
// "#" leaves an empty channel, which is refused. Empty text and unknown keys are refused, and a
// repeated key keeps its last value.
TEST(ParseActionLine, Grammar) {
  struct Case {
    std::string line;
    bool action;
    AgentAction want;
  };
  const std::vector<Case> cases = {
      {R"([ACTION:POST channel="#ops" text="deploy done"])", true, {"post", "ops", "", "deploy done"}},
      {R"([ACTION:DM user="@ann" text="hi\nthere"])", true, {"dm", "", "ann", "hi\nthere"}},
      {R"([ACTION:post channel="ops" text="x"])", false, {}},
      {R"([ACTION:POST channel="ops" user="ann" text="x"])", false, {}},
      {R"([ACTION:MENTION channel="ops" user="ann" text="x"])", true, {"mention", "ops", "ann", "x"}},
      {R"([ACTION:REPLY text=""])", false, {}},
      {R"([ACTION:REPLY text="ok"])", true, {"reply", "", "", "ok"}},
      {R"([ACTION:POST channel="ops" text="bad \q"])", false, {}},
      {R"([ACTION:POST channel="ops" text="a" text="b"])", true, {"post", "ops", "", "b"}},
      {R"([ACTION:DM user="@ann" text="hi\nthere"] )", false, {}},
      {"[ACTION:DM user=\"@ann\" text=\"hi\"]\r", false, {}},
      {R"([ACTION:POST channel="#" text="x"])", false, {}},
      {R"([ACTION:POST channel="ops" text="\x41\u00e9\101\U0001F600"])", true,
       {"post", "ops", "", "A\xC3\xA9" "A\xF0\x9F\x98\x80"}},
      {R"([ACTION:POST channel="ops" text="\400"])", false, {}},
      {R"([ACTION:POST channel="ops" text="\ud800"])", false, {}},
      {R"([ACTION:POST channel="ops" extra="1" text="x"])", false, {}},
  };
  for (const auto& c : cases) {
    AgentAction got;
    EXPECT_EQ(parseActionLine(c.line, got), c.action) << c.line;
    // For rejected lines `got` is not compared, so their want values are never read.
    if (c.action) {
      EXPECT_EQ(got, c.want) << c.line;
    }
  }
}

// Each run of consecutive non-action lines is joined with "\n" into one reply, so "Bye." and "See
// you." become a single action.
TEST(ParseActions, RunsOfOtherLinesBecomeReplies) {
  auto got = ParseActions("Hello.\n[ACTION:POST channel=\"#ops\" text=\"deploy done\"]\nBye.\nSee you.");
  EXPECT_EQ(got, (std::vector<AgentAction>{{"reply", "", "", "Hello."},
                                           {"post", "ops", "", "deploy done"},
                                           {"reply", "", "", "Bye.\nSee you."}}));
  // A trailing newline after an action leaves one empty reply.
  got = ParseActions("[ACTION:REPLY text=\"ok\"]\n");
  EXPECT_EQ(got, (std::vector<AgentAction>{{"reply", "", "", "ok"}, {"reply", "", "", ""}}));
  // Empty input still yields one segment, the empty string, and so one empty reply rather than an
  // empty vector.
  EXPECT_EQ(ParseActions(""), (std::vector<AgentAction>{{"reply", "", "", ""}}));
}

TEST(ActionsFromToolCall, ToolsAndMissingFields) {
  auto got = ActionsFromToolCall("kv_mention", Json({{"channel", "#ops"}, {"user", "@ann"}, {"text", "hi"}}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<AgentAction>{{"mention", "ops", "ann", "hi"}}));
  // A known tool with nothing to post succeeds with zero actions rather than failing.
  got = ActionsFromToolCall("kv_react", Json({{"emoji", "+1"}}));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  struct Case {
    std::string tool;
    Json input;
    std::string want;
  };
  // The error echoes each required field quoted and escaped. A non-string value such as user 42
  // counts as missing and shows as "".
  const std::vector<Case> cases = {
      {"kv_dm_user", {{"user", 42}, {"text", "hi"}}, R"(kv_dm_user requires user and text (got user="" text="hi"))"},
      {"kv_post_message", {{"channel", "ops"}}, R"(kv_post_message requires channel and text (got channel="ops" text=""))"},
      {"kv_mention", {{"channel", "ops"}, {"text", "a\"b"}},
       R"(kv_mention requires channel, user, and text (got channel="ops" user="" text="a\"b"))"},
  };
  for (const auto& c : cases) {
    auto r = ActionsFromToolCall(c.tool, c.input);
    ASSERT_FALSE(r.ok()) << c.tool;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(ActionDispatcher, PostsTheActionsToTheHost) {
  auto h = testhost::TestHost::Start();
  ASSERT_TRUE(h.ok());
  auto host = std::move(*h);
  host->Script("POST", "/api/internal/agents/dispatch-action", testhost::Response::Json(200, {{"ok", true}}));
  ActionDispatcher disp{host->URL() + "/", "bearer-1", "ch-1", "cookie-1", nullptr, "agent-1", "run-1"};
  // Dispatch returns an error, so false means success; an empty action list returns before any
  // request reaches the host.
  ASSERT_FALSE(disp.Dispatch(base::Context(), {}));  // nothing to send
  EXPECT_TRUE(host->Requests().empty());

  ASSERT_FALSE(disp.Dispatch(base::Context(), {{"post", "ops", "", "deploy done"}}));
  auto reqs = host->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/internal/agents/dispatch-action");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer bearer-1");
  EXPECT_EQ(reqs[0].Header("x-session-cookie"), "cookie-1");
  // The post action has an empty user, and no "user" key appears in its JSON.
  EXPECT_EQ(reqs[0].body,
            R"({"originChannelId":"ch-1","actions":[{"type":"post","channel":"ops","text":"deploy done"}],)"
            R"("globalAgentId":"agent-1","agentRunId":"run-1"})");

  // No bearer: no Authorization header. A failing host: 1 KiB of its body.
  disp.Bearer = "";
  host->Script("POST", "/api/internal/agents/dispatch-action",
               testhost::Response::Text(500, "  " + std::string(5000, 'e')));
  base::Error err = disp.Dispatch(base::Context(), {{"dm", "", "ann", "hi"}});
  ASSERT_TRUE(err);
  // The body is cut to 1024 bytes before trimming: the two leading spaces use two of them and are
  // then trimmed, leaving 1022 'e'.
  EXPECT_EQ(err.Message(), "action dispatcher: host status 500: " + std::string(1022, 'e'));
  EXPECT_EQ(host->Requests().back().Header("authorization"), "");

  // A whitespace-only origin channel counts as missing, and the check fails before anything is
  // sent.
  disp.OriginChannelID = "  ";
  EXPECT_EQ(disp.Dispatch(base::Context(), {{"dm", "", "ann", "hi"}}).Message(),
            "action dispatcher: host and origin channel are required");
}

}  // namespace
}  // namespace runtimes
