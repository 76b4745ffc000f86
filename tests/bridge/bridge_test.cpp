// The local MCP bridge through real HTTP on loopback: every refusal, the
// MCP handshake, tool listing and calls reaching their run's context, and
// the connection time-outs.
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/sync.h"
#include "bridge/bridge.h"
#include "connectors/registry.h"
#include "bridge/bridge_auth.h"
#include "bridge/bridge_start.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"

namespace corund::bridge {
namespace {

using daemon::HostView;
using daemon::InvocationRegistry;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using JsonValue = base::json::Value;
using namespace std::chrono_literals;

// The parts of a response that the tests check. Parsed gives a null value for a body that is not
// JSON.
struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
  JsonValue Parsed() const {
    auto v = base::json::Parse(body);
    return v.ok() ? *v : JsonValue();
  }
};

// A plain HTTP/1.1 client whose every header the test controls.
class Client {
 public:
  explicit Client(std::string port) : port_(std::move(port)) { Connect(); }

  void Connect() {
    tcp::resolver resolver(ioc_);
    // Connect makes a fresh stream. Replacing the unique_ptr destroys any earlier stream, which
    // closes its socket.
    stream_ = std::make_unique<beast::tcp_stream>(ioc_);
    stream_->connect(resolver.resolve("127.0.0.1", port_));
  }

  // Sends one request; `host` empty means "127.0.0.1:<port>".
  HttpReply Send(http::verb method, const std::string& target, const std::string& body,
             std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}},
             std::string host = "", bool chunked = false) {
    // The version number 11 means HTTP/1.1, so the connection stays open for further requests
    // unless the server closes it.
    http::request<http::string_body> req{method, target, 11};
    // Host is always set, so the bridge's host screening sees the loopback address unless a test
    // passes another one.
    req.set(http::field::host, host.empty() ? "127.0.0.1:" + port_ : host);
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Chunked sends the body without a Content-Length, to reach the size cap for bodies of
    // undeclared length.
    if (chunked) req.chunked(true);
    else req.prepare_payload();
    beast::error_code ec;
    http::write(*stream_, req, ec);
    // A refused oversized body may close the socket while it is being sent;
    // the answer is still there to read.
    http::response<http::string_body> res;
    http::response_parser<http::string_body> parser;
    // 8 << 20 bytes is far above the bridge's 1 << 20 body cap, so the client never cuts a reply
    // short.
    parser.body_limit(8 << 20);
    http::read(*stream_, buffer_, parser, ec);
    // A reply whose header arrived is returned even if reading its body failed. With no header,
    // the error text goes to last_error and the status stays 0.
    if (ec && !parser.is_header_done()) {
      last_error = ec.message();
      return {};
    }
    res = parser.release();
    return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body()};
  }

  beast::tcp_stream& Stream() { return *stream_; }
  std::string last_error;

 private:
  std::string port_;
  asio::io_context ioc_;
  std::unique_ptr<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

// Builds a JSON-RPC 2.0 request text. id is inserted raw, so callers pass a quoted string such as
// "\"a\"" or a literal such as null. Empty params leaves the params member out.
std::string Rpc(const std::string& method, const std::string& params = "", const std::string& id = "1") {
  std::string out = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"";
  if (!params.empty()) out += R"(,"params":)" + params;
  return out + "}";
}

// The context a tool call saw, recorded by the test tool.
struct SeenCall {
  std::string name;
  JsonValue arguments;
  InvocationContext ctx;
};

// Each test starts its own MCPServer on port 0 and takes the bridge token and the chosen port from
// its URL and LocalAddr. Invocations, tools and connectors stay unset until a test calls
// WireInvocations, WireEchoTool or OwnConnector.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host view gives every context the same bearer, bearer-1, which later shows up as
    // ctx.Bearer. The second function maps a reference to itself.
    registry_ = std::make_unique<InvocationRegistry>(
        [] { return HostView{"host", "http://rest.example", "bearer-1", "srv", "sess-1", "cookie"}; },
        [](const std::string& ref) { return ref; });
    server_ = std::make_unique<MCPServer>();
    // Start returns a nil Error on success, and port 0 lets the system pick a free port.
    ASSERT_FALSE(server_->Start(base::Context(), 0));
    const std::string url = server_->URL();
    const std::string prefix = "http://" + server_->LocalAddr() + "/mcp/";
    ASSERT_EQ(url.substr(0, prefix.size()), prefix);
    token_ = url.substr(prefix.size());
    // The port is whatever follows the last colon of LocalAddr, so this also works for a bracketed
    // IPv6 address.
    port_ = server_->LocalAddr().substr(server_->LocalAddr().rfind(':') + 1);
  }
  // The connector registry is the process's own.
  void TearDown() override { connectors::ForgetAgentConnectors("agent-0"); }

  // The registry's runs, each with its credential; run-0 is the run the
  // fixture's calls act for unless a test names another.
  void WireInvocations() {
    BridgeInvocations inv;
    // ForRun accepts a run only when the registry authenticates its id with that run's own
    // credential. Otherwise the error text quotes the id, and tests match on that text.
    inv.ForRun = [this](const std::string& id, const std::string& credential) -> base::Result<InvocationContext> {
      if (auto ctx = registry_->Authenticate(id, credential)) return *ctx;
      return base::Errorf("run %q refused", id);
    };
    server_->SetInvocations(inv);
    // run-0 is registered here so that Post's default headers name a live run.
    registry_->SetInvocationContext("chan-0", "run-0", "agent-0", "Zero");
  }

  // Agent-0, run-0's agent, carries the Google connector conn-1.
  void OwnConnector() {
    agentproto::ScaffoldConnector own;
    own.ID = "conn-1";
    // This goes into the process-wide connector registry, which is why TearDown forgets agent-0.
    connectors::RecordAgentConnectors("agent-0", "zero", "claude_code", {own});
  }

  void WireEchoTool() {
    // The trailing true is the flag that tools/list must leave out.
    MCPToolDescriptor echo{"echo", "Echoes its text", {R"({"type":"object"})"}, true};
    server_->SetTools([echo] { return std::vector<MCPToolDescriptor>{echo}; },
                      [this](const std::string& name, const JsonValue& args, const InvocationContext& ctx) {
                        std::lock_guard<std::mutex> lock(mu_);
                        calls_.push_back({name, args, ctx});
                        // The tool named fail returns a JSON-RPC error with code -32001 and data
                        // "boom". Any other name answers with the caller's channel, so tests can
                        // see which run's context arrived.
                        if (name == "fail") return ToolCallOutcome{"", JSONRPCError::WithText(-32001, "tool failed", "boom")};
                        return ToolCallOutcome{"channel=" + ctx.ChannelID, std::nullopt};
                      });
  }

  std::string Path() const { return "/mcp/" + token_; }

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The headers of a call made by the run's agent program.
  Headers AsRun(const std::string& run, const std::string& credential_of = "") {
    // credential_of lets a test present one run's id together with another run's credential.
    return {{"Content-Type", "application/json"},
            {"X-Kelvane-Run-Id", run},
            {"Authorization", "Bearer " + registry_->CredentialFor(credential_of.empty() ? run : credential_of)}};
  }
  HttpReply Post(const std::string& body) { return Post(body, AsRun("run-0")); }
  HttpReply Post(const std::string& body, Headers headers) {
    // Each Post opens a new connection, so every call is screened on its own.
    Client c(port_);
    return c.Send(http::verb::post, Path(), body, std::move(headers));
  }

  std::vector<SeenCall> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy under the lock, because tool calls are recorded from the server's threads.
    return calls_;
  }

  std::unique_ptr<InvocationRegistry> registry_;
  std::unique_ptr<MCPServer> server_;
  std::string token_;
  std::string port_;
  std::mutex mu_;
  std::vector<SeenCall> calls_;
};

TEST_F(BridgeTest, TokenIs64LowerHexAndSurvivesRestart) {
  EXPECT_THAT(token_, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // Stop clears the URL. A later Start serves the same token under a new URL.
  EXPECT_FALSE(server_->Stop());
  EXPECT_EQ(server_->URL(), "");
  EXPECT_FALSE(server_->Stop());  // stopping twice is fine
  ASSERT_FALSE(server_->Start(base::Context(), 0));
  EXPECT_THAT(server_->URL(), ::testing::EndsWith("/mcp/" + token_));
}

struct RefusalCase {
  std::string name;
  http::verb method;
  std::string target;  // "$T" stands for the bridge token
  std::vector<std::pair<std::string, std::string>> headers;
  std::string host;  // "" for the listening address
  std::string body;
  // data empty means the error object must have no data member. For parse errors, data only has to
  // be a string.
  int status;
  std::string message;
  std::string data;
};

TEST_F(BridgeTest, RefusesEveryRequestThatFailsAScreeningRule) {
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  auto with = [&](std::string k, std::string v) {
    auto h = json;
    h.emplace_back(std::move(k), std::move(v));
    return h;
  };
  const std::string ping = Rpc("ping");
  std::string wrong_token = token_;
  // Changing the character at index 10 keeps the length at 64, so only the comparison of content
  // can refuse it.
  wrong_token[10] = wrong_token[10] == 'a' ? 'b' : 'a';
  // A GET is refused for its method even without a token. The host check refuses names that merely
  // begin with a loopback address, and LOCALHOST in upper case. A null Origin is refused too.
  // Under the token, paths other than google/<connector> are 404. A batch array is a parse error,
  // and a wrong version or a missing method is an invalid request.
  const std::vector<RefusalCase> cases = {
      {"get before any token check", http::verb::get, "/mcp", json, "", "", 405, "invalid request", "POST required"},
      {"no token", http::verb::post, "/mcp", json, "", ping, 403, "forbidden", "bridge token required"},
      {"token with one character changed", http::verb::post, "/mcp/" + wrong_token, json, "", ping, 403,
       "forbidden", "bridge token required"},
      {"token cut short", http::verb::post, "/mcp/" + token_.substr(0, 63), json, "", ping, 403, "forbidden",
       "bridge token required"},
      {"dns rebinding host", http::verb::post, "/mcp/$T", json, "127.0.0.1.evil.example", ping, 403, "forbidden",
       "host not allowed"},
      {"foreign host with port", http::verb::post, "/mcp/$T", json, "evil.example:80", ping, 403, "forbidden",
       "host not allowed"},
      {"upper-case localhost", http::verb::post, "/mcp/$T", json, "LOCALHOST", ping, 403, "forbidden",
       "host not allowed"},
      {"foreign origin", http::verb::post, "/mcp/$T", with("Origin", "https://evil.example"), "", ping, 403,
       "forbidden", "origin not allowed"},
      {"rebinding origin", http::verb::post, "/mcp/$T", with("Origin", "http://127.0.0.1.evil.example:8080"), "",
       ping, 403, "forbidden", "origin not allowed"},
      {"null origin", http::verb::post, "/mcp/$T", with("Origin", "null"), "", ping, 403, "forbidden",
       "origin not allowed"},
      {"text/plain body", http::verb::post, "/mcp/$T", {{"Content-Type", "text/plain"}}, "", ping, 415, "forbidden",
       "content-type must be application/json"},
      {"no content type", http::verb::post, "/mcp/$T", {}, "", ping, 415, "forbidden",
       "content-type must be application/json"},
      {"google without connector", http::verb::post, "/mcp/$T/google/", json, "", ping, 404, "not found", ""},
      {"google with nested path", http::verb::post, "/mcp/$T/google/a/b", json, "", ping, 404, "not found", ""},
      {"other rest", http::verb::post, "/mcp/$T/other", json, "", ping, 404, "not found", ""},
      {"batch", http::verb::post, "/mcp/$T", json, "", "[" + ping + "]", 400, "parse error", ""},
      {"not json", http::verb::post, "/mcp/$T", json, "", "{oops", 400, "parse error", ""},
      {"wrong jsonrpc version", http::verb::post, "/mcp/$T", json, "", R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
       400, "invalid request", "jsonrpc must be \"2.0\""},
      {"no method", http::verb::post, "/mcp/$T", json, "", R"({"jsonrpc":"2.0","id":7})", 400, "invalid request",
       "method is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = c.target;
    // $T in a target is replaced with the live token.
    if (auto at = target.find("$T"); at != std::string::npos) target.replace(at, 2, token_);
    Client client(port_);
    HttpReply r = client.Send(c.method, target, c.body, c.headers, c.host);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    JsonValue j = r.Parsed();
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j["jsonrpc"], "2.0");
    EXPECT_EQ(j["error"]["message"], c.message);
    // Every refusal is a JSON-RPC error object: -32700 for parse errors and -32600 for all others,
    // including the 403, 404, 405 and 415 replies.
    if (c.message == "parse error") {
      EXPECT_EQ(j["error"]["code"], -32700);
      EXPECT_TRUE(j["error"]["data"].is_string());
    } else {
      EXPECT_EQ(j["error"]["code"], -32600);
      if (c.data.empty()) EXPECT_FALSE(j["error"].contains("data"));
      else EXPECT_EQ(j["error"]["data"], c.data);
    }
    // Errors found before the request was decoded carry no id.
    if (c.status == 400 && c.message == "invalid request") EXPECT_EQ(j["id"], 7);
    else EXPECT_TRUE(j["id"].is_null());
  }
}

TEST_F(BridgeTest, LoopbackHostsAndOriginsPass) {
  // Loopback in any spelling passes: a name with or without port, bracketed IPv6, any 127.x.x.x
  // address and an IPv4-mapped loopback. The Content-Type check accepts a charset parameter, and a
  // localhost Origin passes.
  for (const std::string& host : std::vector<std::string>{"localhost", "127.0.0.1", "[::1]", "localhost:" + port_, "127.0.0.1:" + port_,
                           "[::1]:" + port_, "127.8.9.10", "[::ffff:127.0.0.1]:1"}) {
    SCOPED_TRACE(host);
    Client c(port_);
    HttpReply r = c.Send(http::verb::post, Path(), Rpc("ping"),
                     {{"Content-Type", "application/json; charset=utf-8"}, {"Origin", "http://localhost:3000"}}, host);
    EXPECT_EQ(r.status, 200);
    // ping answers an empty result object under the request's id.
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  }
}

TEST(BridgeAuthTest, LoopbackHostRules) {
  struct Case {
    std::string text;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{"localhost", true},       {"localhost:80", true},
                                         {"127.0.0.1", true},       {"127.255.0.1:9", true},
                                         {"::1", true},             {"[::1]", true},
                                         {"[::1]:80", true},        {"::ffff:127.0.0.1", true},
                                         {"LOCALHOST", false},      {"localhost.", false},
                                         {"127.0.0.1.evil.example", false},
                                         {"evil.example", false},   {"10.0.0.1", false},
                                         {"[::2]:80", false},       {"", false},
                                         {"0.0.0.0", false},        {"localhost.evil:80", false}}) {
    EXPECT_EQ(bridge::IsLoopbackHostPort(c.text), c.loopback) << c.text;
  }
  // URLHost drops the user part, path and query and keeps the port. The literal origin "null"
  // yields no host at all.
  EXPECT_EQ(bridge::URLHost("http://user@localhost:3000/x?y"), "localhost:3000");
  EXPECT_EQ(bridge::URLHost("null"), std::nullopt);
  // The media type is compared case-insensitively, with a space allowed before ";". A parameter
  // without "=" or a longer type name is refused.
  EXPECT_TRUE(bridge::IsJSONContentType("Application/JSON ; charset=utf-8"));
  EXPECT_FALSE(bridge::IsJSONContentType("application/json; charset"));
  EXPECT_FALSE(bridge::IsJSONContentType("application/jsonp"));
  // SplitBridgePath splits /mcp/<token>/<rest>; a trailing slash leaves Rest empty.
  EXPECT_EQ(bridge::SplitBridgePath("/mcp/T/google/C").Rest, "google/C");
  EXPECT_EQ(bridge::SplitBridgePath("/mcp/T/").Token, "T");
  EXPECT_EQ(bridge::SplitBridgePath("/mcp/T/").Rest, "");
}

TEST_F(BridgeTest, OversizedBodyIsRefusedAndTheAnswerArrives) {
  // 1 << 20 bytes of x plus the JSON-RPC frame, just over the cap.
  std::string big = Rpc("ping", "\"" + std::string(1 << 20, 'x') + "\"");
  Client c(port_);
  HttpReply r = c.Send(http::verb::post, Path(), big);
  EXPECT_EQ(r.status, 400) << c.last_error;
  // An over-cap body is answered with status 400 as a JSON-RPC parse error.
  EXPECT_EQ(r.Parsed()["error"]["code"], -32700);
  // A body without a declared length is cut at the cap too.
  Client chunked(port_);
  r = chunked.Send(http::verb::post, Path(), big, {{"Content-Type", "application/json"}}, "", /*chunked=*/true);
  EXPECT_EQ(r.status, 400) << chunked.last_error;
  EXPECT_EQ(r.Parsed()["error"]["code"], -32700);
  // A body of exactly the cap is read whole.
  std::string fill = Rpc("ping", "\"\"");
  // fill is the frame around an empty string, so padding with (1 << 20) - fill.size() bytes makes
  // the body exactly 1,048,576 bytes, and a body of that size is accepted.
  std::string exact = Rpc("ping", "\"" + std::string((1 << 20) - fill.size(), 'y') + "\"");
  ASSERT_EQ(exact.size(), size_t{1} << 20);
  EXPECT_EQ(Post(exact).status, 200);
}

TEST_F(BridgeTest, InitializeAnswersTheProtocolVersion) {
  JsonValue j = Post(Rpc("initialize")).Parsed();
  // With no params the bridge answers its default protocol version and reports the same string as
  // its server version. Its capabilities offer tools only.
  EXPECT_EQ(j["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(j["result"]["serverInfo"]["name"], "kelvane-corund");
  EXPECT_EQ(j["result"]["serverInfo"]["version"], "2024-11-05");
  EXPECT_EQ(base::json::Dump(j["result"]["capabilities"]), R"({"tools":{}})");

  // A client's protocolVersion is echoed back, both as protocol and server version. The string id
  // "a" comes back as a string.
  j = Post(Rpc("initialize", R"({"protocolVersion":"2025-03-26","capabilities":{}})", "\"a\"")).Parsed();
  EXPECT_EQ(j["id"], "a");
  EXPECT_EQ(j["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(j["result"]["serverInfo"]["version"], "2025-03-26");

  // Params that do not decode count as absent.
  j = Post(Rpc("initialize", R"({"protocolVersion":5})")).Parsed();
  EXPECT_EQ(j["result"]["protocolVersion"], "2024-11-05");
}

TEST_F(BridgeTest, SmallMethodsAndUnknownOnes) {
  // notifications/initialized sent with an id still gets a reply, with ok true. Method names are
  // case-sensitive, so Ping is unknown: -32601 with the name quoted in data and no result member.
  EXPECT_EQ(Post(Rpc("notifications/initialized")).body, R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  JsonValue j = Post(Rpc("Ping")).Parsed();
  EXPECT_EQ(j["error"]["code"], -32601);
  EXPECT_EQ(j["error"]["message"], "method not found");
  EXPECT_EQ(j["error"]["data"], "unknown method \"Ping\"");
  EXPECT_FALSE(j.contains("result"));
}

TEST_F(BridgeTest, NotificationsGet204AndStillRun) {
  WireInvocations();
  WireEchoTool();
  // Both a null id and a missing id make the request a notification. The reply is 204 with an
  // empty body, yet the tool still runs, so two calls are recorded.
  for (std::string id : std::vector<std::string>{"null", ""}) {
    SCOPED_TRACE(id);
    std::string body = id.empty() ? R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})"
                                  : Rpc("tools/call", R"({"name":"echo"})", id);
    HttpReply r = Post(body);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(BridgeTest, ToolsListSendsDescriptorsWithoutTheChannelFlag) {
  // Before the tool table is installed MCP clients still get a list.
  EXPECT_EQ(Post(Rpc("tools/list")).body, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
  WireEchoTool();
  // The descriptor's schema is sent as inputSchema, and its flag is not sent.
  EXPECT_EQ(Post(Rpc("tools/list")).body,
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo","description":"Echoes its text",)"
            R"("inputSchema":{"type":"object"}}]}})");
}

TEST_F(BridgeTest, ToolCallWithoutTableIsAnInternalError) {
  // Without a tool table, a tool call fails with internal error -32603.
  JsonValue j = Post(Rpc("tools/call", R"({"name":"echo"})")).Parsed();
  EXPECT_EQ(j["error"]["code"], -32603);
  EXPECT_EQ(j["error"]["message"], "internal error");
}

TEST_F(BridgeTest, ToolCallReachesItsRunsContext) {
  WireInvocations();
  WireEchoTool();
  registry_->SetInvocationContext("chan-a", "run-a", "agent-a", "Alice");
  registry_->SetInvocationContext("chan-b", "run-b", "agent-b", "Bob");  // now the current one
  registry_->SetInvocationThread("run-a", "thread-a");

  // The call carries run-a's id and credential, so it acts in chan-a, although run-b was
  // registered after it.
  HttpReply r = Post(Rpc("tools/call", R"({"name":"echo","arguments":{"text":"hi"}})"), AsRun("run-a"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"channel=chan-a"}]}})");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "echo");
  EXPECT_EQ(calls[0].arguments["text"], "hi");
  EXPECT_EQ(calls[0].ctx.RunID, "run-a");
  EXPECT_EQ(calls[0].ctx.GlobalAgentID, "agent-a");
  EXPECT_EQ(calls[0].ctx.ThreadID, "thread-a");
  // Bearer comes from the registry's host view, not from the run.
  EXPECT_EQ(calls[0].ctx.Bearer, "bearer-1");
}

// A call acts for the run whose credential it carries or for none: never
// for the run started last, never for a run it names without that run's
// credential.
TEST_F(BridgeTest, ACallWithoutItsRunsCredentialActsForNoRun) {
  WireInvocations();
  WireEchoTool();
  registry_->SetInvocationContext("chan-a", "run-a", "agent-a", "Alice");
  registry_->SetInvocationContext("chan-b", "run-b", "agent-b", "Bob");
  registry_->SetInvocationContext("chan-x", "run-x", "agent-x", "X");
  // run-x's credential is saved before the run is cleared, to show that an old credential stops
  // working once its run ends.
  const std::string ended = registry_->CredentialFor("run-x");
  registry_->ClearInvocationContextIf("run-x");
  struct Row {
    std::string what;
    Headers headers;
    std::string data;
  };
  const std::vector<Row> rows = {
      {"no run, no credential", {{"Content-Type", "application/json"}}, "the call names no run of this daemon"},
      {"a credential but no run", {{"Content-Type", "application/json"}, {"Authorization", "Bearer x"}},
       "the call names no run of this daemon"},
      {"run a with run b's credential", AsRun("run-a", "run-b"), "run \"run-a\" refused"},
      {"run a without a credential",
       {{"Content-Type", "application/json"}, {"X-Kelvane-Run-Id", "run-a"}},
       "run \"run-a\" refused"},
      {"an ended run with its old credential",
       {{"Content-Type", "application/json"}, {"X-Kelvane-Run-Id", "run-x"}, {"Authorization", "Bearer " + ended}},
       "run \"run-x\" refused"},
  };
  // Each refusal is -32600 with the reason in data, and the tool never runs.
  for (const auto& row : rows) {
    JsonValue j = Post(Rpc("tools/call", R"({"name":"echo"})"), row.headers).Parsed();
    EXPECT_EQ(j["error"]["code"], -32600) << row.what;
    EXPECT_THAT(j["error"]["data"].get<std::string>(), ::testing::HasSubstr(row.data)) << row.what;
  }
  EXPECT_TRUE(Calls().empty());
}

// A program that serves several runs names none; the hub tells the run
// from the call itself, or refuses it.
TEST_F(BridgeTest, ASharedProgramsCallActsForTheRunTheHubNames) {
  WireEchoTool();
  registry_->SetInvocationContext("chan-b", "run-b", "agent-b", "Bob");
  BridgeInvocations inv;
  // With no run named, ForSharedCall picks a run from the credential, the tool name and the
  // arguments. Here only serve-secret with echo and the text "from b" maps to run-b. The scheme
  // word "bearer" is written in lower case and is still accepted.
  inv.ForSharedCall = [this](const base::Context&, const std::string& credential, const std::string& tool,
                             const JsonValue& args) -> base::Result<InvocationContext> {
    if (credential == "serve-secret" && tool == "echo" && args.value("text", "") == "from b")
      return *registry_->InvocationContextFor("run-b");
    return base::Error::New("no run made this call");
  };
  server_->SetInvocations(inv);
  const Headers serve = {{"Content-Type", "application/json"}, {"Authorization", "bearer serve-secret"}};
  EXPECT_THAT(Post(Rpc("tools/call", R"({"name":"echo","arguments":{"text":"from b"}})"), serve).body,
              ::testing::HasSubstr("channel=chan-b"));
  JsonValue j = Post(Rpc("tools/call", R"({"name":"echo","arguments":{"text":"other"}})"), serve).Parsed();
  // The hook's error text becomes the error's data unchanged.
  EXPECT_EQ(j["error"]["data"], "no run made this call");
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].ctx.RunID, "run-b");
}

TEST_F(BridgeTest, ToolErrorsAndBadParams) {
  WireInvocations();
  WireEchoTool();
  JsonValue j = Post(Rpc("tools/call", R"({"name":"fail"})")).Parsed();
  // A tool's own error passes through with its code, message and data, in that member order.
  EXPECT_EQ(base::json::Dump(j["error"]), R"({"code":-32001,"message":"tool failed","data":"boom"})");

  // Arguments that are not an object, a name that is not a string, and params that are not an
  // object each give -32602, and none reaches the tool.
  for (std::string params : std::vector<std::string>{R"({"name":"echo","arguments":[1]})", R"({"name":7})", R"("text")"}) {
    SCOPED_TRACE(params);
    j = Post(Rpc("tools/call", params)).Parsed();
    EXPECT_EQ(j["error"]["code"], -32602);
    EXPECT_EQ(j["error"]["message"], "invalid params");
  }
  EXPECT_TRUE(Calls().size() == 1u);  // only the failing tool ran
}

// A request nested 50,000 deep in its arguments or its id is a parse error,
// and the bridge serves the next request.
TEST_F(BridgeTest, DeeplyNestedRequestIsAParseErrorAndTheNextIsServed) {
  WireInvocations();
  WireEchoTool();
  // 50,000 levels, far past the 1000-level limit.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  for (const std::string& body : {Rpc("tools/call", R"({"name":"echo","arguments":{"a":)" + deep + "}}"),
                                  Rpc("ping", "", deep)}) {
    // Deep nesting in the arguments or in the id is refused as a 400 parse error naming the limit.
    // The tool is not called, and a plain ping is still served afterwards.
    HttpReply r = Post(body);
    EXPECT_EQ(r.status, 400);
    JsonValue j = r.Parsed();
    EXPECT_EQ(j["error"]["code"], -32700) << r.body;
    EXPECT_EQ(j["error"]["data"], "JSON nests deeper than 1000 levels");
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(Post(Rpc("ping")).body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_F(BridgeTest, GoogleRouteGetsTheWholeRequest) {
  WireInvocations();
  OwnConnector();
  std::string seen_connector, seen_body;
  // The route receives the connector id taken from the path after google/ and the raw request
  // body. The status, headers and body it sets are sent as they are.
  server_->SetGoogleRoute([&](const BridgeRequest& req, BridgeResponse& res, const std::string& connector) {
    seen_connector = connector;
    seen_body = req.Body;
    res.Status = 202;
    res.Headers.emplace_back("Content-Type", "application/json");
    res.Body = R"({"google":true})";
  });
  Client c(port_);
  HttpReply r = c.Send(http::verb::post, Path() + "/google/conn-1", Rpc("tools/list"), AsRun("run-0"));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"google":true})");
  EXPECT_EQ(seen_connector, "conn-1");
  EXPECT_EQ(seen_body, Rpc("tools/list"));
  // The Google route sits behind the same screening.
  r = c.Send(http::verb::post, Path() + "/google/conn-1", Rpc("tools/list"), AsRun("run-0"), "evil.example");
  EXPECT_EQ(r.status, 403);
  // A body over the cap reaches the route flagged, for the Google server to
  // answer in its own form.
  bool too_large = false;
  // For a body over the cap the route is still called, with BodyTooLarge set, and the client sees
  // the route's 400.
  server_->SetGoogleRoute([&](const BridgeRequest& req, BridgeResponse& res, const std::string&) {
    too_large = req.BodyTooLarge;
    res.Status = 400;
  });
  Client big(port_);
  r = big.Send(http::verb::post, Path() + "/google/conn-1", Rpc("ping", "\"" + std::string(1 << 20, 'x') + "\""),
               AsRun("run-0"));
  EXPECT_EQ(r.status, 400) << big.last_error;
  EXPECT_TRUE(too_large);
}

// A Google connector call is served only for a live run whose agent
// carries the connector: one that names its run with that run's credential,
// or one that carries a shared serve process's credential and that one of
// its runs made. Opening the server and listing its tools read no account,
// so the serve process's credential alone does that. Anything else is
// refused as a chat tool call is, under the request's id, and never reaches
// the Google server.
TEST_F(BridgeTest, GoogleRouteServesOnlyTheCallingRunsAgentsConnectors) {
  WireInvocations();
  registry_->SetInvocationContext("chan-1", "run-1", "agent-1", "One");
  registry_->SetInvocationContext("chan-2", "run-2", "agent-0", "Zero again");
  const std::string ended = registry_->CredentialFor("run-2");
  registry_->ClearInvocationContextIf("run-2");
  BridgeInvocations inv;
  inv.ForRun = [this](const std::string& id, const std::string& credential) -> base::Result<InvocationContext> {
    if (auto ctx = registry_->Authenticate(id, credential)) return *ctx;
    return base::Errorf("run %q refused", id);
  };
  // The serve process's runs: run-0 calls search_threads {"q":"a"}, run-1
  // calls it with {"q":"b"}.
  inv.ForSharedCall = [this](const base::Context&, const std::string& credential, const std::string& tool,
                             const JsonValue& args) -> base::Result<InvocationContext> {
    // The serve process's hook: any other credential names no run. With serve-secret, the query
    // text picks run-0 or run-1, and any other call is refused.
    if (credential != "serve-secret") return base::Error::New("the call names no run of this daemon");
    if (tool == "search_threads" && args.value("q", "") == "a") return *registry_->InvocationContextFor("run-0");
    if (tool == "search_threads" && args.value("q", "") == "b") return *registry_->InvocationContextFor("run-1");
    return base::Error::New("no open OpenCode run shows this call");
  };
  // IsSharedCaller lets a run-less listing through. With serve-secret tools/list is served, while
  // with a run's credential it is refused.
  inv.IsSharedCaller = [](const std::string& credential) { return credential == "serve-secret"; };
  server_->SetInvocations(inv);

  agentproto::ScaffoldConnector own, others;
  own.ID = "conn-1";
  others.ID = "conn-2";
  // agent-0 owns conn-1 and agent-1 owns conn-2. run-0 and the ended run-2 act for agent-0, and
  // run-1 acts for agent-1.
  connectors::RecordAgentConnectors("agent-0", "zero", "claude_code", {own});
  connectors::RecordAgentConnectors("agent-1", "one", "opencode", {others});
  std::vector<std::string> served;
  server_->SetGoogleRoute([&](const BridgeRequest&, BridgeResponse& res, const std::string& connector) {
    served.push_back(connector);
    res.Status = 202;
  });
  const std::string credential = registry_->CredentialFor("run-0");
  const std::string search_a = Rpc("tools/call", R"({"name":"search_threads","arguments":{"q":"a"}})");
  const std::string search_b = Rpc("tools/call", R"({"name":"search_threads","arguments":{"q":"b"}})");
  struct Case {
    std::string what, run, credential, connector, body;
    std::string refusal;  // a part of the error's data; empty when served
  };
  // Refused rows must get status 200 with a -32600 error under request id 1, and the route is
  // never called. Served rows must reach the route exactly once with their connector.
  const Case rows[] = {
      {"the run's own connector", "run-0", credential, "conn-1", search_a, ""},
      {"the run opening its server", "run-0", credential, "conn-1", Rpc("initialize"), ""},
      {"another agent's connector", "run-0", credential, "conn-2", search_a, "is not one of run \"run-0\"'s agent"},
      {"without the run's credential", "run-0", "", "conn-1", search_a, "run \"run-0\" refused"},
      {"with another run's credential", "run-1", credential, "conn-2", search_a, "run \"run-1\" refused"},
      {"a run that ended", "run-2", ended, "conn-1", search_a, "run \"run-2\" refused"},
      {"no run and no credential", "", "", "conn-1", search_a, "names no run"},
      {"no run and no credential, listing", "", "", "conn-1", Rpc("tools/list"), "names no run"},
      {"no run and a run's credential", "", credential, "conn-1", search_a, "names no run"},
      {"no run and a run's credential, listing", "", credential, "conn-1", Rpc("tools/list"), "names no run"},
      {"the serve process for its run", "", "serve-secret", "conn-1", search_a, ""},
      {"the serve process for its other run", "", "serve-secret", "conn-2", search_b, ""},
      {"the serve process listing", "", "serve-secret", "conn-1", Rpc("tools/list"), ""},
      {"the serve process, another agent's connector", "", "serve-secret", "conn-2", search_a,
       "is not one of run \"run-0\"'s agent"},
      {"the serve process, a call no run made", "", "serve-secret", "conn-1",
       Rpc("tools/call", R"({"name":"search_threads","arguments":{"q":"c"}})"), "no open OpenCode run"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!row.run.empty()) headers.push_back({"X-Kelvane-Run-Id", row.run});
    if (!row.credential.empty()) headers.push_back({"Authorization", "Bearer " + row.credential});
    served.clear();
    Client c(port_);
    HttpReply r = c.Send(http::verb::post, Path() + "/google/" + row.connector, row.body, headers);
    if (row.refusal.empty()) {
      EXPECT_EQ(r.status, 202) << r.body;
      EXPECT_EQ(served, std::vector<std::string>{row.connector});
      continue;
    }
    EXPECT_TRUE(served.empty());
    EXPECT_EQ(r.status, 200);
    JsonValue j = r.Parsed();
    EXPECT_EQ(j["id"], 1) << r.body;
    EXPECT_EQ(j["error"]["code"], -32600) << r.body;
    EXPECT_EQ(j["error"]["message"], "invalid request");
    EXPECT_THAT(j["error"].value("data", ""), ::testing::HasSubstr(row.refusal));
  }
  // agent-1 is forgotten here because TearDown forgets only agent-0.
  connectors::ForgetAgentConnectors("agent-0");
  connectors::ForgetAgentConnectors("agent-1");
}

TEST_F(BridgeTest, OneConnectionCarriesSeveralRequests) {
  Client c(port_);
  // Three requests and then a chunked fourth all go over one kept-alive connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Send(http::verb::post, Path(), Rpc("ping")).status, 200);
  EXPECT_EQ(c.Send(http::verb::post, Path(), Rpc("ping"), {{"Content-Type", "application/json"}}, "", true).body,
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Paths outside the bridge are not found.
  EXPECT_EQ(c.Send(http::verb::post, "/other", Rpc("ping")).status, 404);
}

// A connection that sends nothing is closed after 2 s; one that has begun
// its head but not ended it, after the header's 5 s.
TEST_F(BridgeTest, SilentConnectionsAreClosedAtTheirTimeLimit) {
  struct Case {
    std::string sent;
    std::chrono::milliseconds at_least, below;
  };
  // An idle connection must close after about 2 s, anywhere between 1.5 s and 4 s. A partial head
  // holds the connection to the 5 s header limit, checked as 4 s to 30 s.
  for (const Case& k : {Case{"", 1500ms, 4s}, Case{"POST /mcp/ HTTP/1.1\r\nHost: localhost\r\n", 4s, 30s}}) {
    SCOPED_TRACE(k.sent);
    Client c(port_);
    const auto start = std::chrono::steady_clock::now();
    if (!k.sent.empty()) asio::write(c.Stream().socket(), asio::buffer(k.sent));
    char b;
    beast::error_code ec;
    c.Stream().socket().read_some(asio::buffer(&b, 1), ec);  // blocks until the server closes
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ec);
    EXPECT_GE(waited, k.at_least);
    EXPECT_LT(waited, k.below);
  }
}

// The header's time limit covers the whole header: a client that sends it a
// byte a second, each well inside the limit, is still cut off at it.
TEST_F(BridgeTest, TricklingHeaderIsClosedAtTheHeaderTimeout) {
  Client c(port_);
  auto& socket = c.Stream().socket();
  // The socket is non-blocking, so each probe read returns would_block while the connection is
  // open and something else once it is closed.
  socket.non_blocking(true);
  const std::string header = "POST /mcp/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> closed_after;
  for (size_t i = 0; i < header.size() && !closed_after; ++i) {
    beast::error_code ec;
    asio::write(socket, asio::buffer(&header[i], 1), ec);
    std::this_thread::sleep_for(1s);
    char b;
    socket.read_some(asio::buffer(&b, 1), ec);
    if (ec != asio::error::would_block) closed_after = std::chrono::steady_clock::now() - start;
    // Stops trying after 20 s in case the server never closes.
    if (std::chrono::steady_clock::now() - start > 20s) break;
  }
  ASSERT_TRUE(closed_after) << "still open after 20 s";
  // The 4 s to 9 s window brackets the 5 s header limit, although every byte arrived within about
  // a second of the last.
  EXPECT_GE(*closed_after, 4s);
  EXPECT_LT(*closed_after, 9s);
}

// A request without the token is refused from its headers alone: the answer
// comes at once although the declared body never arrives, and the
// connection is closed.
TEST_F(BridgeTest, WrongTokenIsRefusedBeforeTheBody) {
  Client c(port_);
  auto& socket = c.Stream().socket();
  const timeval limit{10, 0};
  // SO_RCVTIMEO caps each blocking read at 10 s. A server that waited for the missing body ends
  // the loop by that time-out instead of hanging the test.
  ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  // Content-Length promises 100,000 bytes that are never sent.
  asio::write(socket, asio::buffer(std::string("POST /mcp/wrong HTTP/1.1\r\nHost: localhost\r\n"
                                               "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n")));
  std::string got;
  char buf[4096];
  for (;;) {
    beast::error_code ec;
    const size_t n = socket.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 403") << got;
  EXPECT_NE(got.find("bridge token required"), std::string::npos) << got;
}

// Local processes without the token cannot lock the token's holders out:
// 600 idle connections and 500 that dribble a wrong-token header leave
// room for every request that shows the token, answered within a second.
TEST_F(BridgeTest, ConnectionsWithoutTheTokenCannotHoldEverySlot) {
  asio::io_context ioc;
  // Raw sockets hold connections open without ever sending a complete request.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port_)));
  std::vector<std::unique_ptr<tcp::socket>> idle, dribbling;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(ioc));
    idle.back()->connect(ep);
  }
  const std::string head = "POST /mcp/not-the-token HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 500; ++i) {
    dribbling.push_back(std::make_unique<tcp::socket>(ioc));
    dribbling.back()->connect(ep);
    beast::error_code ec;
    // Only the first 10 bytes of the head are sent, so each connection stays in the middle of its
    // header.
    asio::write(*dribbling.back(), asio::buffer(head.data(), 10), ec);
  }
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    for (auto& d : dribbling) {
      beast::error_code ec;
      // Each round adds one more header line, so every dribbling connection keeps sending.
      asio::write(*d, asio::buffer("X-A: b\r\n", 8), ec);
    }
    const auto start = std::chrono::steady_clock::now();
    HttpReply r = Post(Rpc("ping"));
    EXPECT_EQ(r.status, 200) << r.body;
    // In each round a ping that shows the token must still be answered within a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

// The request's context ends when its client goes away, so the work done
// for it (a Google write) stops; and it ends at the latest with the bridge.
TEST_F(BridgeTest, RequestContextEndsWhenTheClientGoesAway) {
  WireInvocations();
  OwnConnector();
  base::Signal entered;
  std::atomic<bool> ended{false};
  server_->SetGoogleRoute([&](const BridgeRequest& req, BridgeResponse& res, const std::string&) {
    entered.Raise();
    // WaitFor reports whether the context ended within 10 s. The handler blocks here until the
    // client goes away.
    ended = req.Ctx.WaitFor(10s);
    res.Status = 200;
  });
  const auto start = std::chrono::steady_clock::now();
  {
    Client c(port_);
    http::request<http::string_body> req{http::verb::post, Path() + "/google/conn-1", 11};
    req.set(http::field::host, "127.0.0.1:" + port_);
    for (const auto& [name, value] : AsRun("run-0")) req.set(name, value);
    req.body() = Rpc("tools/call");
    req.prepare_payload();
    http::write(c.Stream(), req);
    // Leaving the block destroys the Client and closes its connection while the handler is still
    // waiting.
    ASSERT_TRUE(entered.WaitFor(10s));
  }  // the client closes its connection
  // Polls for up to 5 s until the handler sees its context end.
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A client that stays: its request goes on until the answer is written.
  ended = false;
  server_->SetGoogleRoute([&](const BridgeRequest& req, BridgeResponse& res, const std::string&) {
    // The client stays connected, so WaitFor(300ms) runs out and returns false.
    ended = req.Ctx.WaitFor(300ms);
    res.Status = 200;
  });
  Client stays(port_);
  EXPECT_EQ(stays.Send(http::verb::post, Path() + "/google/conn-1", Rpc("ping"), AsRun("run-0")).status, 200);
  EXPECT_FALSE(ended);
}

TEST_F(BridgeTest, RequestContextEndsWithTheBridgesContext) {
  // Replaced by a server whose root context the test can cancel.
  server_.reset();
  auto [root, cancel_root] = base::WithCancel(base::Context());
  server_ = std::make_unique<MCPServer>();
  ASSERT_FALSE(server_->Start(root, 0));
  port_ = server_->LocalAddr().substr(server_->LocalAddr().rfind(':') + 1);
  token_ = server_->URL().substr(server_->URL().rfind('/') + 1);
  WireInvocations();
  OwnConnector();
  base::Signal entered;
  std::atomic<bool> ended{false};
  server_->SetGoogleRoute([&](const BridgeRequest& req, BridgeResponse& res, const std::string&) {
    entered.Raise();
    ended = req.Ctx.WaitFor(10s);
    res.Status = 200;
  });
  std::thread caller([&] {
    Client c(port_);
    c.Send(http::verb::post, Path() + "/google/conn-1", Rpc("ping"), AsRun("run-0"));
  });
  ASSERT_TRUE(entered.WaitFor(10s));
  // Cancelling the root ends the pending request's context while its client is still connected.
  cancel_root();
  caller.join();
  EXPECT_TRUE(ended);
}

TEST_F(BridgeTest, StopClosesIdleConnectionsAtOnce) {
  Client c(port_);
  EXPECT_EQ(c.Send(http::verb::post, Path(), Rpc("ping")).status, 200);  // now idle, kept alive
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Stop());
  // Well under the 2 s grace period, so Stop did not wait on the idle connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
}

TEST_F(BridgeTest, StopGivesBusyCallsTwoSecondsThenCloses) {
  WireInvocations();
  base::Signal entered, release;
  server_->SetTools(nullptr, [&](const std::string&, const JsonValue&, const InvocationContext&) {
    entered.Raise();
    // Holds the handler for up to 30 s, far longer than Stop's grace period.
    release.WaitFor(30s);
    return ToolCallOutcome{"late", std::nullopt};
  });
  std::atomic<int> status{-1};
  std::thread caller([&] { status = Post(Rpc("tools/call", R"({"name":"slow"})")).status; });
  ASSERT_TRUE(entered.WaitFor(30s));
  const auto start = std::chrono::steady_clock::now();
  // Stop waits about 2 s for busy calls, then closes their connections and returns an error
  // wrapping ErrDeadlineExceeded.
  base::Error err = server_->Stop();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded())) << err.Message();
  EXPECT_GE(waited, 1900ms);
  // Releases the handler so its thread can finish before the test returns.
  release.Raise();
  caller.join();
  EXPECT_NE(status.load(), 200);  // the connection was closed under the call
}

TEST_F(BridgeTest, BusyCallFinishingInTimeIsAnswered) {
  WireInvocations();
  base::Signal entered;
  server_->SetTools(nullptr, [&](const std::string&, const JsonValue&, const InvocationContext&) {
    entered.Raise();
    std::this_thread::sleep_for(300ms);  // a call that ends inside the grace period
    return ToolCallOutcome{"done", std::nullopt};
  });
  std::atomic<int> status{-1};
  std::thread caller([&] { status = Post(Rpc("tools/call", R"({"name":"slow"})")).status; });
  ASSERT_TRUE(entered.WaitFor(30s));
  // Stop waits for the call, which ends after 300 ms, and returns no error. The client still gets
  // its 200.
  EXPECT_FALSE(server_->Stop());
  caller.join();
  EXPECT_EQ(status.load(), 200);
}

TEST(BridgeStartTest, HubBridgeUsesTheHubsContextsAndStopsAtShutdown) {
  Daemon off;
  // An MCPPort of -1 turns the bridge off: StartMCPServer succeeds without creating a server, and
  // the URL stays empty.
  off.MCPPort = -1;
  EXPECT_FALSE(StartMCPServer(off, base::Context()));
  EXPECT_FALSE(off.MCPServer());
  EXPECT_EQ(MCPServerURL(off), "");

  Daemon d;
  d.Host = "ws://127.0.0.1:9/api/internal/corund/connect";
  // The daemon's run registry supplies the credentials and contexts the bridge uses.
  d.Runs().Invocations = std::make_unique<InvocationRegistry>([] { return HostView{}; }, nullptr);
  ASSERT_FALSE(StartMCPServer(d, base::Context()));
  const std::string url = MCPServerURL(d);
  ASSERT_FALSE(url.empty());
  std::vector<InvocationContext> seen;
  d.MCPServer()->SetTools(nullptr, [&](const std::string&, const JsonValue&, const InvocationContext& ctx) {
    seen.push_back(ctx);
    return ToolCallOutcome{"ok", std::nullopt};
  });
  const std::string addr = d.MCPServer()->LocalAddr();
  const std::string path = url.substr(url.find("/mcp/"));
  auto call = [&](const std::string& run, const std::string& credential) {
    Client c(addr.substr(addr.rfind(':') + 1));
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
    if (!run.empty()) h.emplace_back("X-Kelvane-Run-Id", run);
    if (!credential.empty()) h.emplace_back("Authorization", "Bearer " + credential);
    return c.Send(http::verb::post, path, Rpc("tools/call", R"({"name":"t"})"), h).Parsed();
  };
  d.Runs().Invocations->SetInvocationContext("chan", "run-1", "agent", "A");
  d.Runs().Invocations->SetInvocationContext("chan-2", "run-2", "agent", "A");
  const std::string one = d.Runs().Invocations->CredentialFor("run-1");
  // Each run's credential is 64 characters long and differs from every other run's.
  ASSERT_EQ(one.size(), 64u);
  EXPECT_NE(one, d.Runs().Invocations->CredentialFor("run-2"));
  EXPECT_EQ(call("run-1", one)["result"]["content"][0]["text"], "ok");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ChannelID, "chan");
  EXPECT_EQ(seen[0].RunID, "run-1");
  // The hub's refusals say why; none falls back to the run started last.
  EXPECT_EQ(call("run-1", d.Runs().Invocations->CredentialFor("run-2"))["error"]["data"],
            "the call does not carry run \"run-1\"'s credential; a tool call acts only for the run it comes from");
  EXPECT_EQ(call("run-9", one)["error"]["data"], "run \"run-9\" is not live; its tools can no longer be called");
  // Without a run id, with or without a credential, no run is chosen and the tool never runs.
  EXPECT_THAT(call("", "").dump(), ::testing::HasSubstr("the call names no run of this daemon"));
  EXPECT_THAT(call("", one).dump(), ::testing::HasSubstr("the call names no run of this daemon"));
  EXPECT_EQ(seen.size(), 1u);

  // Shutdown stops the bridge and clears its URL.
  d.Shutdown();
  EXPECT_EQ(MCPServerURL(d), "");
}

}  // namespace
}  // namespace corund::bridge
