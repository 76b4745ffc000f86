// The message tools: arguments to the validation text or to the request the
// host receives, the summariser on posted texts, and the two tools answered
// from the daemon's memory.
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json_encode.h"
#include "base/time.h"
#include "chatbridge/run_records.h"
#include "chatbridge/tool_test_util.h"
#include "daemon/channel_directory.h"
#include "identity/identity.h"

namespace chatbridge {
namespace {

using base::json::Value;
using testing::J;
using testing::kOtherChannel;
using testing::kOwnChannel;
using testhost::Response;

class MessageTools : public testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    // The wildcard route answers every chat POST with {"ok":true}, and each success row expects
    // the tool to hand that body back unchanged as its text.
    host_->Route("POST", "/api/chat/*", [](const testhost::Request&) { return Response::Json(200, {{"ok", true}}); });
  }
};

// The path for a post into the run's own channel: the name "general" resolves to kOwnChannel, so
// rows that name "general" expect this path.
const std::string kOwnMessages = "/api/chat/channels/" + kOwnChannel + "/messages/agent";

// Builds a kv_question argument with n identical minimal questions, each with one option. It is
// used with n = 6, one over the allowed five, to reach the count check.
std::string Questions(int n) {
  Value qs = Value::array();
  for (int i = 0; i < n; ++i) qs.push_back({{"prompt", "p"}, {"options", {{{"value", "v"}, {"label", "l"}}}}});
  return Value{{"channel", "general"}, {"block", {{"questions", qs}}}}.dump();
}

// Each row either names a validation text, in which case no request may reach the host, or names
// the single POST that must be sent, by path and exact body.
TEST_F(MessageTools, ArgumentsBecomeTheRequestOrTheReason) {
  // The run's thread is set so the own-channel row can show thread_id being added. The row for
  // another channel shows that it is left out there.
  inv_.ThreadID = "thread-9";
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    std::string want_invalid;  // the validation text, or
    std::string want_path;     // the request's path
    std::string want_body;     // and its body
  };
  // The run and agent ids that every successful body carries. Both sides are re-encoded with
  // sorted keys, so where these members sit in the raw text does not matter.
  const std::string ids = R"("agent_run_id":"run-1","global_agent_id":"agent-1")";
  // Points the rows rely on. A channel of 5 gets the same text as a missing one. Blank-only text
  // fails, but " hi " is sent untrimmed. An unknown channel name goes into the path unescaped.
  // "@anabel" does not count as starting with "@ana", so the prefix is added. Questions are
  // renumbered chat-q-1 onward whatever id was given. An empty description, a blank header,
  // allowOther false and a non-boolean multiSelect are dropped or treated as single. "block":null
  // still counts as present. Nine plain numbers fail the count check before any option's type is
  // checked.
  const Case cases[] = {
      {"post: blank text", "kv_post_message", R"({"channel":"general","text":" \t "})", "text is required"},
      {"post: no channel", "kv_post_message", R"({"text":"hi"})", "channel is required"},
      {"post: channel not a text", "kv_post_message", R"({"channel":5,"text":"hi"})", "channel is required"},
      {"post: own channel by name, in the run's thread", "kv_post_message",
       R"({"channel":"general","text":" hi ","reply_to_message_id":"m-1"})", "", kOwnMessages,
       R"({"content":" hi ","reply_to_message_id":"m-1","thread_id":"thread-9",)" + ids + "}"},
      {"post: another channel gets no thread", "kv_post_message", R"({"channel":"random","text":"hi"})", "",
       "/api/chat/channels/" + kOtherChannel + "/messages/agent", R"({"content":"hi",)" + ids + "}"},
      {"post: an unknown name is sent as given", "kv_post_message", R"({"channel":"a b/c","text":"hi"})", "",
       "/api/chat/channels/a b/c/messages/agent", R"({"content":"hi",)" + ids + "}"},
      {"dm: user as given", "kv_dm_user", R"({"user":"Ana Lima","text":"hi"})", "", "/api/chat/dm/messages/agent",
       R"({"content":"hi","to_user_id":"Ana Lima",)" + ids + "}"},
      {"dm: no user", "kv_dm_user", R"({"text":"hi"})", "user is required"},
      {"mention: prefix kept", "kv_mention", R"({"channel":"general","user":"ana","text":"@ana look"})", "",
       kOwnMessages, R"({"content":"@ana look",)" + ids + "}"},
      {"mention: prefix added", "kv_mention", R"({"channel":"general","user":"ana","text":"@anabel look"})", "",
       kOwnMessages, R"({"content":"@ana @anabel look",)" + ids + "}"},
      {"mention: user before text", "kv_mention", R"({"channel":"general"})", "user is required"},
      {"react", "kv_react", R"({"channel":"general","message_id":"m/1","emoji":":tada:"})", "",
       "/api/chat/channels/" + kOwnChannel + "/messages/m/1/reactions", R"({"emoji":":tada:",)" + ids + "}"},
      {"react: no emoji", "kv_react", R"({"channel":"general","message_id":"m"})", "emoji is required"},
      {"question: simple", "kv_question", R"({"channel":"general","question":"Ship it?"})", "",
       "/api/chat/channels/" + kOwnChannel + "/agent-question-ask",
       R"({"async":true,"block":{"id":"chat-block-run-1","questions":[{"allowOther":true,"id":"chat-q-1",)"
       R"("options":[{"label":"Yes","value":"yes"},{"label":"No","value":"no"}],"prompt":"Ship it?",)"
       R"("selection":"single"}]},"globalAgentId":"agent-1","runId":"run-1"})"},
      {"question: rich, renumbered and normalised", "kv_question",
       R"({"channel":"general","question":"  ","block":{"title":"Pick","questions":[)"
       R"({"id":"mine","prompt":"Colour?","header":"Colour","multiSelect":true,"allowOther":false,)"
       R"("options":[{"value":"r","label":"Red","description":"warm","extra":1},{"value":"b","label":"Blue","description":""}]},)"
       R"({"prompt":"Size?","allowOther":true,"header":" ","options":[{"value":"s","label":"S"}]},)"
       R"({"prompt":"Why?","multiSelect":"yes","options":[{"value":"x","label":"X"}]}]}})",
       "", "/api/chat/channels/" + kOwnChannel + "/agent-question-ask",
       R"({"async":true,"block":{"id":"chat-block-run-1","questions":[)"
       R"({"header":"Colour","id":"chat-q-1","options":[{"description":"warm","label":"Red","value":"r"},)"
       R"({"label":"Blue","value":"b"}],"prompt":"Colour?","selection":"multi"},)"
       R"({"allowOther":true,"id":"chat-q-2","options":[{"label":"S","value":"s"}],"prompt":"Size?","selection":"single"},)"
       R"({"id":"chat-q-3","options":[{"label":"X","value":"x"}],"prompt":"Why?","selection":"single"}],)"
       R"("title":"Pick"},"globalAgentId":"agent-1","runId":"run-1"})"},
      {"question: neither form", "kv_question", R"({"channel":"general"})",
       "either `question` (simple) or `block` (rich) is required"},
      {"question: both forms", "kv_question", R"({"channel":"general","question":"q","block":null})",
       "`question` and `block` are mutually exclusive — pass one or the other"},
      {"question: block not an object", "kv_question", R"({"channel":"general","block":[]})",
       "block must be an object with questions array"},
      {"question: no questions", "kv_question", R"({"channel":"general","block":{"questions":[]}})",
       "block.questions must be a non-empty array"},
      {"question: six questions", "kv_question", Questions(6), "block.questions cannot exceed 5 entries"},
      {"question: a header of 31 characters", "kv_question",
       R"({"channel":"general","block":{"questions":[{"prompt":"p","header":")" + std::string(31, 'h') +
           R"(","options":[{"value":"v","label":"l"}]}]}})",
       "block.questions[0].header exceeds 30 chars (got 31)"},
      {"question: second option without its label", "kv_question",
       R"({"channel":"general","block":{"questions":[{"prompt":"p","options":[{"value":"a","label":"A"},{"value":"b"}]}]}})",
       "block.questions[0].options[1].Label is required"},
      {"question: second question's prompt", "kv_question",
       R"({"channel":"general","block":{"questions":[{"prompt":"p","options":[{"value":"a","label":"A"}]},{"prompt":""}]}})",
       "block.questions[1].prompt is required"},
      {"question: nine options", "kv_question",
       R"({"channel":"general","block":{"questions":[{"prompt":"p","options":[1,2,3,4,5,6,7,8,9]}]}})",
       "block.questions[0].options cannot exceed 8 entries"},
      {"question: option not an object", "kv_question",
       R"({"channel":"general","block":{"questions":[{"prompt":"p","options":["a"]}]}})",
       "block.questions[0].options[0] not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host keeps every request across rows, so each row counts from its own starting point.
    const size_t before = host_->Requests().size();
    auto out = Call(c.tool, J(c.args));
    auto reqs = host_->Requests();
    // A non-empty want_invalid picks the error branch. -32602 is the JSON-RPC invalid-params code,
    // and Data holds the reason as a JSON string, hence the Marshal.
    if (!c.want_invalid.empty()) {
      ASSERT_TRUE(out.Error);
      EXPECT_EQ(out.Error->Code, -32602);
      EXPECT_EQ(out.Error->Message, "invalid params");
      EXPECT_EQ(out.Error->Data.text, base::json::Marshal(c.want_invalid));
      // A rejected call must not have reached the host at all.
      EXPECT_EQ(reqs.size(), before);
      continue;
    }
    ASSERT_FALSE(out.Error) << out.Error->String();
    EXPECT_EQ(out.Text, R"({"ok":true})");
    // Exactly one request per successful call; ASSERT stops the row before reqs.back() would read
    // a request from an earlier row.
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().path, c.want_path);
    // The expected body is re-encoded from its parsed form and compared as raw text, so the tool
    // must send compact JSON with sorted keys.
    auto want = base::json::Encode(J(c.want_body));
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(reqs.back().body, *want);  // sorted keys, compact
  }
}

TEST_F(MessageTools, HeaderLimitCountsCharactersNotBytes) {
  std::string letters;
  // "ж" is two bytes in UTF-8, so 20 of them are 40 bytes but only 20 characters. They pass the
  // 30-character header limit that a byte count would break.
  for (int i = 0; i < 20; ++i) letters += "ж";  // 40 bytes
  auto args = J(R"({"channel":"general","block":{"questions":[{"prompt":"p","options":[{"value":"v","label":"l"}]}]}})");
  args["block"]["questions"][0]["header"] = letters;
  auto out = Call("kv_question", args);
  ASSERT_FALSE(out.Error) << out.Error->String();
  // The header reaches the host unchanged, so the limit check does not trim or alter it.
  EXPECT_EQ(J(host_->Requests().back().body)["block"]["questions"][0]["header"], letters);
}

TEST_F(MessageTools, PostedTextsGoThroughTheSummariserFirst) {
  std::vector<std::string> agents;
  // A summariser that records the agent it was called for and wraps the text in "short(...)", so
  // the request bodies show exactly where it was applied.
  d_.Runs().ChatRuns = std::make_shared<RunRecords>([&agents](const std::string& agent, const std::string& text) {
    agents.push_back(agent);
    return "short(" + text + ")";
  });
  ASSERT_FALSE(Call("kv_post_message", J(R"({"channel":"general","text":"long"})")).Error);
  ASSERT_FALSE(Call("kv_dm_user", J(R"({"user":"ana","text":"long"})")).Error);
  ASSERT_FALSE(Call("kv_mention", J(R"({"channel":"general","user":"ana","text":"long"})")).Error);
  ASSERT_FALSE(Call("kv_react", J(R"({"channel":"general","message_id":"m","emoji":"long"})")).Error);
  auto reqs = host_->Requests();
  ASSERT_GE(reqs.size(), 4u);
  // body(n) is the n-th request from the end. The four calls above sent the last four requests, in
  // call order.
  auto body = [&](size_t from_end) { return J(reqs[reqs.size() - from_end].body); };
  EXPECT_EQ(body(4)["content"], "short(long)");
  EXPECT_EQ(body(3)["content"], "short(long)");
  // The summary is taken before the "@ana " prefix is added, so the prefix is never summarised.
  EXPECT_EQ(body(2)["content"], "@ana short(long)");  // the mention comes after the summary
  // The emoji is sent as given. The three entries in agents below confirm kv_react never calls the
  // summariser.
  EXPECT_EQ(body(1)["emoji"], "long");
  // "agent-1" is the invocation's global agent id, the same one that appears in the bodies of the
  // first test.
  EXPECT_EQ(agents, (std::vector<std::string>{"agent-1", "agent-1", "agent-1"}));

  // Without a run there is nothing to summarise for.
  agents.clear();
  // (It cannot reach a host either; only the summariser matters here.)
  (void)CallTool(&d_, "kv_dm_user", J(R"({"user":"ana","text":"long"})"), nullptr);
  // With no invocation there is no agent to summarise for, so the summariser is never reached.
  EXPECT_TRUE(agents.empty());
}

TEST_F(MessageTools, SessionInfoAndChannelsComeFromMemory) {
  d_.Label = "desk";
  d_.ProjectRoot = "/p";
  d_.Host = "wss://h/api/internal/corund/connect";
  d_.Server = "srv-1";
  d_.SessionID.Store("sess-1");
  d_.MCPPort = 27384;
  d_.Version = "1.1.12";
  // With no identity and no clock set, the answer has no identityPublicKey or now member, and
  // every unset text field comes out as "".
  auto info = Call("kv_session_info", Value());
  ASSERT_FALSE(info.Error);
  // Both sides are parsed, so member order does not matter here, unlike the raw-body comparisons
  // above.
  EXPECT_EQ(J(info.Text), J(R"({"colorKey":"","deviceFp":"","host":"wss://h/api/internal/corund/connect",)"
                            R"("label":"desk","mcpPort":27384,"projectRoot":"/p","serverId":"srv-1","serverName":"",)"
                            R"("sessionId":"sess-1","version":"1.1.12","workspaceAlias":""})"));

  // Only the type and length of the derived public key are checked below, so the value of the
  // private key is irrelevant.
  d_.Identity = std::make_shared<identity::Identity>(identity::IdentityFromPriv(std::string(64, '\x07')));
  // The clock is 1765000000 s plus 120000000 ns, shown at +3600. 1765000000 mod 86400 is 20800 s,
  // which is 05:46:40, and the expected text is that UTC time with a Z and ".12". So the offset is
  // dropped and trailing zeros of the fraction are trimmed.
  d_.Now = [] { return base::Time::FromUnix(1765000000, 120000000).InZone(3600); };
  auto full = J(Call("kv_session_info", Value()).Text);
  EXPECT_EQ(full["now"], "2025-12-06T05:46:40.12Z");
  ASSERT_TRUE(full["identityPublicKey"].is_string());
  EXPECT_EQ(full["identityPublicKey"].get<std::string>().size(), 64u);
  // mcpPort stays a JSON number rather than being turned into text.
  EXPECT_TRUE(full["mcpPort"].is_number());

  // Before any directory is loaded, the channel list is empty but still carries serverId from
  // d_.Server, with an empty serverName.
  auto none = Call("kv_list_channels", Value());
  ASSERT_FALSE(none.Error);
  EXPECT_EQ(none.Text, R"({"channels":[],"serverId":"srv-1","serverName":""})");

  // The directory as the daemon last loaded it from the host.
  corund::daemon::HostView view;
  view.Host = host_->URL();
  view.RestBase = host_->URL();
  view.Bearer = "tok";
  view.Server = "srv-1";
  // The directory reads through the view function, so it queries the test host with the bearer
  // "tok".
  d_.Channels = std::make_unique<corund::daemon::ChannelDirectory>([view] { return view; },
                                                                   corund::daemon::CurlHostGet());
  // Both probes must run before the call: kv_list_channels only reads what they cached, here one
  // channel and the server name from the test host.
  d_.Channels->ProbeServerName();
  d_.Channels->ProbeChannels();
  EXPECT_EQ(J(Call("kv_list_channels", Value()).Text),
            J(R"({"channels":[{"id":"ch-general","name":"general"}],"serverId":"srv-1","serverName":"Local test project"})"));

  // With no daemon, both memory-backed tools answer -32603 "internal" with a fixed reason instead
  // of failing in some other way.
  for (const char* tool : {"kv_list_channels", "kv_session_info"}) {
    auto out = CallTool(nullptr, tool, Value(), &inv_);
    ASSERT_TRUE(out.Error) << tool;
    EXPECT_EQ(out.Error->Code, -32603);
    EXPECT_EQ(out.Error->Message, "internal");
    EXPECT_EQ(out.Error->Data.text, R"("daemon not available")");
  }
}

}  // namespace
}  // namespace chatbridge
