// The tool table's dispatch against a local test host: what the host's
// answers become, the headers every host call carries, the channel guard,
// the recorder and the channelId normalisation.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/format.h"
#include "chatbridge/run_records.h"
#include "chatbridge/tool_table.h"
#include "chatbridge/tool_test_util.h"

namespace chatbridge {
namespace {

using base::json::Value;
using testing::J;
using testing::kOtherChannel;
using testing::kOwnChannel;
using testhost::Response;

class Dispatch : public testing::ToolFixture {};

const std::string kDMPath = "/api/chat/dm/messages/agent";
const Value kDM = J(R"({"user":"ana","text":"hi"})");

TEST_F(Dispatch, HostAnswerBecomesTheResultOrTheError) {
  struct Case {
    std::string name;
    Response answer;
    std::string want_text;       // when the call succeeds
    std::string want_message;    // else: the error's message
    std::string want_data;       // and its data
  };
  const std::string long_body(2000, 'x');
  Response text_hello = Response::Text(200, "hello");
  Response redirect_nowhere = Response::Text(302, "moved");  // no Location: not followed
  const Case cases[] = {
      {"empty 204", Response::Text(204, ""), R"({"ok":true})", "", ""},
      {"blank 200", Response::Text(200, " \n"), R"({"ok":true})", "", ""},
      {"not JSON", text_hello, R"({"hint":"host returned non-JSON; raw body included","ok":true,"raw":"hello"})", "", ""},
      {"a list", Response::Text(200, "[1,2]"),
       R"({"hint":"host returned non-JSON; raw body included","ok":true,"raw":"[1,2]"})", "", ""},
      {"JSON null", Response::Text(200, "null"), "", "", ""},
      {"an object, re-encoded", Response::Text(200, R"({"b":2.50,"a":"<x>","n":10})"),
       R"({"a":"\u003cx\u003e","b":2.5,"n":10})", "", ""},
      {"server error, cut", Response::Text(500, long_body), "", "host returned 500",
       long_body.substr(0, 512) + "...(truncated)"},
      {"refused", Response::Text(403, "no access"), "", "host returned 403", "no access"},
      {"a redirect without a place", redirect_nowhere, "", "host returned 302", "moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->Script("POST", kDMPath, c.answer);
    auto out = Call("kv_dm_user", kDM);
    if (c.want_message.empty()) {
      ASSERT_FALSE(out.Error) << out.Error->String();
      EXPECT_EQ(out.Text, c.want_text);
    } else {
      ASSERT_TRUE(out.Error);
      EXPECT_EQ(out.Error->Code, -32603);
      EXPECT_EQ(out.Error->Message, c.want_message);
      EXPECT_EQ(out.Error->Data.text, base::json::Marshal(c.want_data));
    }
  }
}

TEST_F(Dispatch, HostCallsCarryBearerWhenGivenAndTheCookieOfTheMoment) {
  host_->Script("POST", kDMPath, Response::Json(200, {{"id", "m1"}}));
  ASSERT_FALSE(Call("kv_dm_user", kDM).Error);
  inv_.Bearer = "";
  cookie_ = "cookie-2";  // read at every call
  ASSERT_FALSE(Call("kv_dm_user", kDM).Error);
  auto reqs = RequestsTo(kDMPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("x-session-cookie"), "cookie-1");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[1].Header("x-session-cookie"), "cookie-2");
}

TEST_F(Dispatch, RedirectToAnotherServerDropsTheCredentials) {
  auto other = testhost::TestHost::Start();
  ASSERT_TRUE(other.ok());
  (*other)->Script("POST", kDMPath, Response::Json(200, {{"moved", true}}));
  Response moved = Response::Text(307, "");
  moved.headers["Location"] = (*other)->URL() + kDMPath;
  host_->Script("POST", kDMPath, moved);
  auto out = Call("kv_dm_user", kDM);
  ASSERT_FALSE(out.Error) << out.Error->String();
  EXPECT_EQ(out.Text, R"({"moved":true})");
  auto first = RequestsTo(kDMPath);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Header("authorization"), "Bearer tok");
  auto there = (*other)->Requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].headers.count("authorization"), 0u);
  EXPECT_EQ(there[0].headers.count("x-session-cookie"), 0u);
  EXPECT_EQ(J(there[0].body)["to_user_id"], "ana");
}

TEST_F(Dispatch, UnreachableAndSlowHostsAreTransportFailures) {
  inv_.HostBaseURL = "http://127.0.0.1:1";
  auto out = Call("kv_dm_user", kDM);
  ASSERT_TRUE(out.Error);
  EXPECT_EQ(out.Error->Message, "host unreachable");

  host_->Route("POST", "/slow", [](const testhost::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return Response::Json(200, {{"late", true}});
  });
  auto slow = postJSONWithTimeout(&d_, host_->URL() + "/slow", Value::object(), "", std::chrono::milliseconds(200));
  ASSERT_TRUE(slow.error);
  EXPECT_EQ(slow.error->Message, "host unreachable");

  // A person may take ten minutes to answer a question; nothing else waits that long.
  EXPECT_EQ(PostTimeoutFor("http://h/api/chat/channels/c/agent-question-ask"), std::chrono::seconds(660));
  EXPECT_EQ(PostTimeoutFor("http://h/api/chat/channels/c/messages/agent"), std::chrono::seconds(30));
}

TEST_F(Dispatch, UnknownToolNamesItself) {
  auto out = Call("kv_nope", Value::object());
  ASSERT_TRUE(out.Error);
  EXPECT_EQ(out.Error->Code, -32601);
  EXPECT_EQ(out.Error->Message, "unknown tool");
  EXPECT_EQ(out.Error->Data.text, R"("kv_nope: not registered")");
  EXPECT_TRUE(Call("KV_SESSION_INFO", Value::object()).Error);  // names are exact
}

TEST_F(Dispatch, ChannelGuardKeepsRunsOnTheirChannel) {
  host_->Route("POST", "/api/chat/channels/{channel}/*", [](const testhost::Request&) {
    return Response::Json(200, {{"ok", true}});
  });
  const std::string react_other = base::Sprintf(R"({"channel":"%s","message_id":"m","emoji":":+1:"})", kOtherChannel);
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    bool no_channel = false;    // the invocation has no channel
    std::string want_path;      // the request the host gets; empty when refused
    std::string want_message;   // the refusal
    std::string want_data;
    int want_lookups = -1;      // resolver calls, when they matter
  };
  const Case cases[] = {
      {"post to another channel's id", "kv_post_message",
       base::Sprintf(R"({"channel":"%s","text":"hi"})", kOtherChannel),
       false, "/api/chat/channels/" + kOtherChannel + "/messages/agent", "", ""},
      {"react in another channel", "kv_react", react_other, false, "", "channel mismatch",
       base::Sprintf("tool channel %q does not match invocation channel %q", kOtherChannel, kOwnChannel), 0},
      {"react by the run channel's name", "kv_react", R"({"channel":"general","message_id":"m","emoji":":+1:"})",
       false, "/api/chat/channels/" + kOwnChannel + "/messages/m/reactions", "", ""},
      {"mention by another channel's name", "kv_mention", R"({"channel":"random","user":"ana","text":"x"})", false,
       "", "channel mismatch", R"(tool channel "random" does not match invocation channel ")" + kOwnChannel + "\""},
      {"post without a run channel", "kv_post_message", R"({"channel":"general","text":"hi"})", true, "",
       "no active invocation", "channel-bound tool called without an active invocation context"},
      {"direct message without a run channel", "kv_dm_user", R"({"user":"ana","text":"hi"})", true, kDMPath, "", ""},
  };
  host_->Script("POST", kDMPath, Response::Json(200, {{"ok", true}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = host_->Requests().size();
    *lookups_ = 0;
    auto inv = inv_;
    if (c.no_channel) inv = corund::daemon::InvocationContext{"", "", "", "", host_->URL(), "tok"};
    auto out = CallTool(&d_, c.tool, J(c.args), &inv);
    auto reqs = host_->Requests();
    if (c.want_path.empty()) {
      ASSERT_TRUE(out.Error);
      EXPECT_EQ(out.Error->Code, -32602);
      EXPECT_EQ(out.Error->Message, c.want_message);
      EXPECT_EQ(out.Error->Data.text, base::json::Marshal(c.want_data));
      EXPECT_EQ(reqs.size(), before);
    } else {
      ASSERT_FALSE(out.Error) << out.Error->String();
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().path, c.want_path);
    }
    if (c.want_lookups >= 0) {
      EXPECT_EQ(lookups_->load(), c.want_lookups);
    }
  }
  // The run-less direct message goes out with empty agent and run ids.
  auto dm = RequestsTo(kDMPath);
  ASSERT_FALSE(dm.empty());
  EXPECT_EQ(J(dm.back().body)["global_agent_id"], "");
  EXPECT_EQ(J(dm.back().body)["agent_run_id"], "");
}

TEST_F(Dispatch, ChannelIdArgumentIsResolvedUnlessItIsAnId) {
  // A record of the shape the board tools have: the URL shows what the
  // dispatch made of the argument.
  std::string seen;
  ChatTool probe;
  probe.Name = "probe";
  probe.Method = "GET";
  probe.buildRequestBody = [](const Daemon*, const Value&, const InvocationContext*) -> base::Result<Value> { return Value(); };
  probe.buildRequestURL = [&seen](const Daemon*, const Value& args, const InvocationContext* inv) {
    seen = args.value("channelId", "");
    return inv->HostBaseURL + "/probe";
  };
  host_->Script("GET", "/probe", Response::Json(200, Value::object()));
  struct Case {
    std::string arg;
    bool resolver;
    std::string want;
    int want_lookups;
  };
  const Case cases[] = {
      {"general", true, kOwnChannel, 1},
      {kOtherChannel, true, kOtherChannel, 0},
      {"nowhere", true, "nowhere", 1},
      {"general", false, "general", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    *lookups_ = 0;
    auto inv = inv_;
    if (!c.resolver) inv.ResolveChannel = nullptr;
    Value args = {{"channelId", c.arg}};
    auto out = executeChatTool(&d_, probe, args, &inv);
    ASSERT_TRUE(out.ok()) << out.error->String();
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(args["channelId"], c.want);  // post-processing sees the change too
    EXPECT_EQ(lookups_->load(), c.want_lookups);
  }
}

TEST_F(Dispatch, RecorderHearsOnlySuccessfulChatVisibleCalls) {
  std::vector<std::string> heard;
  d_.Runs().ChatRuns->SetRecorder("run-1", [&heard](const std::string& tool) { heard.push_back(tool); });
  host_->Route("POST", "/api/chat/channels/{channel}/*", [](const testhost::Request& r) {
    if (r.path.find("agent-question-ask") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nobody answers
      return Response::Json(408, {{"error", "timeout"}});
    }
    if (r.path.find("/reactions") != std::string::npos) return Response::Json(200, {{"ok", true}});
    return Response::Json(500, {{"error", "down"}});
  });
  ASSERT_FALSE(Call("kv_react", J(R"({"channel":"general","message_id":"m","emoji":"x"})")).Error);
  auto asked = Call("kv_question", J(R"({"channel":"general","question":"ok?"})"));
  ASSERT_FALSE(asked.Error) << asked.Error->String();
  EXPECT_EQ(J(asked.Text), J(base::Sprintf(
                               R"({"channelId":"%s","message":"no human response within 10 minutes",)"
                               R"("runId":"run-1","status":"timeout"})",
                               kOwnChannel)));
  EXPECT_TRUE(Call("kv_post_message", J(R"({"channel":"general","text":"x"})")).Error);
  ASSERT_FALSE(Call("kv_permission", J(R"({"tool_name":"kv_react","input":{}})")).Error);
  ASSERT_FALSE(Call("kv_session_info", Value()).Error);
  EXPECT_EQ(heard, (std::vector<std::string>{"kv_react", "kv_question"}));

  // Replaced, then removed; an empty run id registers nothing.
  std::vector<std::string> second;
  d_.Runs().ChatRuns->SetRecorder("run-1", [&second](const std::string& tool) { second.push_back(tool); });
  d_.Runs().ChatRuns->SetRecorder("", [&second](const std::string& tool) { second.push_back("empty run: " + tool); });
  ASSERT_FALSE(Call("kv_react", J(R"({"channel":"general","message_id":"m","emoji":"x"})")).Error);
  d_.Runs().ChatRuns->SetRecorder("run-1", nullptr);
  d_.Runs().ChatRuns->SetRecorder("run-unknown", nullptr);
  ASSERT_FALSE(Call("kv_react", J(R"({"channel":"general","message_id":"m","emoji":"x"})")).Error);
  inv_.RunID = "";
  ASSERT_FALSE(Call("kv_react", J(R"({"channel":"general","message_id":"m","emoji":"x"})")).Error);
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(second, std::vector<std::string>{"kv_react"});
}

TEST(ToolTable, ListsTheToolsInTableOrderWithTheirSchemas) {
  auto tools = AllToolDescriptors();
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t.Name);
    auto schema = base::json::Parse(t.InputSchema.text);
    ASSERT_TRUE(schema.ok()) << t.Name;
    EXPECT_EQ((*schema)["type"], "object") << t.Name;
    EXPECT_FALSE(t.Description.empty());
    EXPECT_EQ(t.AllowOtherChannel, t.Name == "kv_post_message");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"kv_post_message", "kv_dm_user", "kv_mention", "kv_react", "kv_question",
                                             "kv_list_channels", "kv_session_info", "kv_create_task", "kv_list_tasks",
                                             "kv_append_task_subtask", "kv_delete_task", "kv_create_routine",
                                             "kv_list_routines", "kv_update_routine", "kv_delete_routine",
                                             "kv_create_tunnel", "kv_list_tunnels", "kv_get_tunnel",
                                             "kv_revoke_tunnel", "kv_rm_tunnel", "kv_rotate_tunnel", "kv_edit_tunnel",
                                             "kv_create_thread",
                                             "kv_list_threads", "kv_get_thread", "kv_edit_thread",
                                             "kv_delete_thread", "kv_open_in_files",
                                             "kv_permission"}));
  // The required arguments, in the order the agents read them.
  const std::map<std::string, std::string> required = {
      {"kv_create_task", R"(["channel","title"])"},       {"kv_list_tasks", R"(["channel"])"},
      {"kv_append_task_subtask", R"(["planId","title"])"}, {"kv_delete_task", R"(["channel","taskId"])"},
      {"kv_create_routine", R"(["channel","title","schedule"])"}, {"kv_update_routine", R"(["routineId"])"},
      {"kv_delete_routine", R"(["routineId"])"},          {"kv_create_thread", R"(["channel","name"])"},
      {"kv_list_threads", R"(["channel"])"},              {"kv_edit_thread", R"(["thread_id"])"},
      {"kv_create_tunnel", R"(["port"])"},                {"kv_get_tunnel", R"(["tunnel_id"])"},
      {"kv_revoke_tunnel", R"(["tunnel_id"])"},           {"kv_rm_tunnel", R"(["tunnel_id"])"},
      {"kv_rotate_tunnel", R"(["tunnel_id"])"},           {"kv_edit_tunnel", R"(["tunnel_id"])"},
  };
  for (const auto& t : tools) {
    auto want = required.find(t.Name);
    if (want == required.end()) continue;
    EXPECT_EQ(J(t.InputSchema.text)["required"], J(want->second)) << t.Name;
  }
  EXPECT_FALSE(J(tools[12].InputSchema.text).contains("required"));  // kv_list_routines
  EXPECT_EQ(J(tools[7].InputSchema.text)["properties"]["priority"]["enum"], J(R"(["low","medium","high","urgent"])"));
  EXPECT_EQ(J(tools[11].InputSchema.text)["properties"]["schedule"]["type"], "object");
  EXPECT_EQ(J(tools[25].InputSchema.text)["properties"]["auto_archive_minutes"]["type"], "integer");
  EXPECT_EQ(J(tools[22].InputSchema.text)["properties"]["is_private"]["type"], "boolean");
  // The tunnel tools: the list takes nothing, the create's text names the
  // quick-tunnel domain, the edit's port is there only to be refused.
  EXPECT_EQ(J(tools[16].InputSchema.text), J(R"({"properties":{},"type":"object"})"));
  EXPECT_NE(tools[15].Description.find("Returns the tunnel URL (https://*.trycloudflare.com), the JWT token"),
            std::string::npos);
  EXPECT_EQ(J(tools[15].InputSchema.text)["properties"]["ttl_seconds"]["type"], "integer");
  EXPECT_EQ(J(tools[21].InputSchema.text)["properties"]["port"]["description"],
            "Not supported. To change port, call kv_revoke_tunnel then kv_create_tunnel.");
  // The update's schedule text is the create's with its lead-in.
  EXPECT_EQ(J(tools[13].InputSchema.text)["properties"]["schedule"]["description"],
            "Optional new schedule. " +
                J(tools[11].InputSchema.text)["properties"]["schedule"]["description"].get<std::string>());

  // The question's schema carries the host's limits for the agent to see.
  auto q = J(tools[4].InputSchema.text);
  EXPECT_EQ(q["required"], J(R"(["channel"])"));
  EXPECT_EQ(q["properties"]["block"]["properties"]["questions"]["maxItems"], 5);
  EXPECT_EQ(q["properties"]["block"]["properties"]["questions"]["items"]["properties"]["header"]["maxLength"], 30);
  EXPECT_EQ(q["properties"]["block"]["properties"]["title"]["maxLength"], 120);
}

}  // namespace
}  // namespace chatbridge
