// The standard-input face: each input line to the exact output line and
// standard-error text; the end of the input, of a line and of the context.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <thread>

#include "agentproto/tunnel.h"
#include "base/sync.h"
#include "chatbridge/stdio.h"
#include "chatbridge/tools.h"
#include "chatbridge/tunnel_revive.h"
#include "testhost/testhost.h"

namespace chatbridge {
namespace {

// Passes every call to CallTool, so the face is tested with the real registered tools.
StdioCallFunc RealTools() {
  return [](corund::daemon::Daemon* d, const std::string& name, const base::json::Value& args,
            const corund::daemon::InvocationContext* inv) { return CallTool(d, name, args, inv); };
}

struct Served {
  std::string out, err;
  base::Error result;
};

// Runs the face over a string until the input ends, with a background context and the invocation
// that StdioInvocation builds from d. Keeps both output streams and the returned error.
Served Serve(corund::daemon::Daemon& d, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  Served s;
  s.result = serveJSONRPC(base::Context::Background(), in, out, err, &d, StdioInvocation(d), RealTools());
  s.out = out.str();
  s.err = err.str();
  return s;
}

TEST(StdioFace, AnswersEachRequestLine) {
  corund::daemon::Daemon d;
  d.Label = "desk";
  d.Server = "srv";
  d.Version = "1.1.12";
  d.MCPPort = 7;
  // The expected kv_session_info result: fields the daemon leaves unset come out as empty strings,
  // and the keys are in alphabetical order.
  const std::string session =
      R"({"colorKey":"","deviceFp":"","host":"","label":"desk","mcpPort":7,"projectRoot":"","serverId":"srv",)"
      R"("serverName":"","sessionId":"","version":"1.1.12","workspaceAlias":""})";
  struct Case {
    std::string name;
    std::string input;
    std::string want_out;
    std::string want_err;
  };
  // A trailing "\r" is dropped, and a last line without "\n" is still answered. A missing id is
  // answered as "". A 1.0 request gets a reply saying "2.0". A numeric id, non-object params or
  // bad JSON gets no reply, only a line on standard error. A line of spaces is reported as
  // malformed, but empty lines pass silently.
  const Case cases[] = {
      {"session info, decoded", R"({"jsonrpc":"2.0","id":"1","method":"kv_session_info"})" "\n",
       R"({"jsonrpc":"2.0","id":"1","result":)" + session + "}\n", ""},
      {"carriage return and no line end at the close", R"({"jsonrpc":"2.0","id":"1","method":"kv_session_info"})" "\r\n"
       R"({"jsonrpc":"2.0","method":"kv_session_info"})",
       R"({"jsonrpc":"2.0","id":"1","result":)" + session + "}\n" + R"({"jsonrpc":"2.0","id":"","result":)" + session +
           "}\n",
       ""},
      {"another version", R"({"jsonrpc":"1.0","id":"7","method":"kv_session_info"})" "\n",
       R"({"jsonrpc":"2.0","id":"7","error":{"code":-32600,"message":"invalid request","data":"only jsonrpc 2.0 supported, got \"1.0\""}})" "\n",
       ""},
      {"no channel on this face", R"({"jsonrpc":"2.0","id":"2","method":"kv_post_message","params":{"channel":"general","text":"hi"}})" "\n",
       R"({"jsonrpc":"2.0","id":"2","error":{"code":-32602,"message":"no active invocation","data":"channel-bound tool called without an active invocation context"}})" "\n",
       ""},
      {"no MCP methods here", R"({"jsonrpc":"2.0","id":"3","method":"tools/list"})" "\n",
       R"({"jsonrpc":"2.0","id":"3","error":{"code":-32601,"message":"unknown tool","data":"tools/list: not registered"}})" "\n",
       ""},
      {"a numeric id", R"({"jsonrpc":"2.0","id":1,"method":"kv_session_info"})" "\n", "",
       "corund jsonrpc-stdio: skip malformed line: json: cannot unmarshal number into field jsonrpcStdioRequest.id of type string\n"},
      {"params not an object", R"({"jsonrpc":"2.0","id":"4","method":"kv_dm_user","params":[1]})" "\n", "",
       "corund jsonrpc-stdio: skip malformed line: json: cannot unmarshal array into field jsonrpcStdioRequest.params of type object\n"},
      {"not JSON, then blanks, then empty lines", "nope\n   \n\n\n", "",
       "corund jsonrpc-stdio: skip malformed line: invalid character \"o\" at offset 1\n"
       "corund jsonrpc-stdio: skip malformed line: unexpected end of JSON input\n"},
      {"a permission answer is JSON, not text",
       R"({"jsonrpc":"2.0","id":"5","method":"kv_permission","params":{"tool_name":"kv_react","input":{"a":"<b>"}}})" "\n",
       R"({"jsonrpc":"2.0","id":"5","result":{"behavior":"allow","updatedInput":{"a":"\u003cb\u003e"}}})" "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = Serve(d, c.input);
    // Malformed lines do not end the face: each case returns no error once the input runs out.
    EXPECT_FALSE(s.result);
    EXPECT_EQ(s.out, c.want_out);
    EXPECT_EQ(s.err, c.want_err);
  }
}

// The websocket address supplies the host and port: the DM post reaches the test host at its REST
// path, with the bearer the invocation captured.
TEST(StdioFace, HostCallsUseTheRestBaseAndBearerOfTheStart) {
  auto host = testhost::TestHost::Start();
  ASSERT_TRUE(host.ok());
  (*host)->Script("POST", "/api/chat/dm/messages/agent", testhost::Response::Text(204, ""));
  corund::daemon::Daemon d;
  d.Host = "ws://127.0.0.1:" + std::to_string((*host)->Port()) + "/api/internal/corund/connect";
  d.Bearer.Store("first");
  // The bearer is read here, when the invocation is built.
  auto inv = StdioInvocation(d);
  d.Bearer.Store("later");  // not seen by the face
  std::istringstream in(R"({"jsonrpc":"2.0","id":"9","method":"kv_dm_user","params":{"user":"ana","text":"hi"}})" "\n");
  std::ostringstream out, err;
  EXPECT_FALSE(serveJSONRPC(base::Context::Background(), in, out, err, &d, inv, RealTools()));
  // The host's empty 204 answer is reported as {"ok":true}.
  EXPECT_EQ(out.str(), R"({"jsonrpc":"2.0","id":"9","result":{"ok":true}})" "\n");
  auto reqs = (*host)->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().path, "/api/chat/dm/messages/agent");
  EXPECT_EQ(reqs.back().Header("authorization"), "Bearer first");
  // The stdio face has no run, so the request carries an empty agent_run_id.
  EXPECT_EQ(base::json::Value::parse(reqs.back().body)["agent_run_id"], "");
}

// A result text that is not JSON is wrapped as {"text": ...} with "<" escaped. An empty text is
// wrapped too, and the last line, without "\n", is still answered.
TEST(StdioFace, ResultThatIsNotJSONTravelsAsText) {
  corund::daemon::Daemon d;
  StdioCallFunc call = [](corund::daemon::Daemon*, const std::string& name, const base::json::Value&,
                          const corund::daemon::InvocationContext*) {
    corund::bridge::ToolCallOutcome out;
    out.Text = name == "plain" ? "a <b>" : "";
    return out;
  };
  std::istringstream in(R"({"jsonrpc":"2.0","id":"a","method":"plain"})" "\n" R"({"jsonrpc":"2.0","id":"b","method":"none"})");
  std::ostringstream out, err;
  EXPECT_FALSE(serveJSONRPC(base::Context::Background(), in, out, err, &d, {}, call));
  EXPECT_EQ(out.str(), R"({"jsonrpc":"2.0","id":"a","result":{"text":"a \u003cb\u003e"}})" "\n"
                       R"({"jsonrpc":"2.0","id":"b","result":{"text":""}})" "\n");
}

TEST(StdioFace, OverlongLineEndsTheFaceWithAnError) {
  corund::daemon::Daemon d;
  // One byte over kMaxStdioLine: the face stops with an error instead of skipping the line.
  Served s = Serve(d, R"({"jsonrpc":"2.0","id":"1","method":"kv_session_info"})" "\n" + std::string(kMaxStdioLine + 1, ' '));
  ASSERT_TRUE(s.result);
  EXPECT_NE(s.result.Message().find("line longer than"), std::string::npos) << s.result.Message();
  EXPECT_NE(s.out.find("\"id\":\"1\""), std::string::npos);  // lines before it were answered
}

// The face returns once its context is cancelled, even though the pipe's write end stays open and
// a line is half written.
TEST(StdioFace, EndsWithItsContextWhileTheInputStaysOpen) {
  corund::daemon::Daemon d;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Split across writes; the second line stays without its end.
  std::string first = R"({"jsonrpc":"2.0","id":"7",)";
  // The first write holds an incomplete object, so the face must join the two writes before it can
  // parse the first line.
  std::string rest = R"("method":"x"})" "\n" R"({"jsonrpc":"2.0","id":"8"})";
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::ostringstream out, err;
  base::Signal done;
  base::Error result;
  std::thread face([&] {
    result = serveJSONRPC(ctx, fds[0], out, err, &d, {}, RealTools());
    done.Raise();
  });
  // Not returning within 200 ms shows the face is still waiting for the end of the second line.
  EXPECT_FALSE(done.WaitFor(std::chrono::milliseconds(200)));  // the writer is still there
  cancel();
  EXPECT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  face.join();
  // Ending by cancellation is not an error. The unfinished second line is never answered, so only
  // id 7 gets a reply.
  EXPECT_FALSE(result);
  EXPECT_EQ(out.str(), R"({"jsonrpc":"2.0","id":"7","error":{"code":-32601,"message":"unknown tool","data":"x: not registered"}})" "\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TunnelRevive, AnswerRepeatsIdsAndNamesTheReason) {
  corund::daemon::Daemon d;
  agentproto::TunnelRevive req;
  req.TunnelID = "t1";
  req.RequestID = "r1";
  // A daemon with neither host nor bearer gets an error answer that still repeats both ids.
  auto unconfigured = TunnelReviveAnswer(d, req);
  EXPECT_EQ(unconfigured.TunnelID, "t1");
  EXPECT_EQ(unconfigured.RequestID, "r1");
  EXPECT_EQ(unconfigured.Status, "error");
  EXPECT_EQ(unconfigured.Error, "corund not configured (host/bearer missing)");
  d.Host = "wss://h/api/internal/corund/connect";
  d.Bearer.Store("b");
  // Configured, but no cloudflared to be found.
  const char* path = std::getenv("PATH");
  // Saved so PATH can be restored right after the call.
  const std::string saved_path = path ? path : "";
  ::setenv("KELVANE_CLOUDFLARED_FORCE_SYSTEM_PATH", "1", 1);
  ::setenv("PATH", "/nonexistent", 1);
  // With PATH pointing at a directory that does not exist, cloudflared cannot be resolved.
  auto configured = TunnelReviveAnswer(d, req);
  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("KELVANE_CLOUDFLARED_FORCE_SYSTEM_PATH");
  EXPECT_EQ(configured.Error, "spawn: cloudflared resolve: cloudflared: not in $PATH");
  // On this failure none of the tunnel fields is filled.
  EXPECT_TRUE(configured.Token.empty() && configured.ExpiresAt.empty() && configured.URL.empty());
}

}  // namespace
}  // namespace chatbridge
