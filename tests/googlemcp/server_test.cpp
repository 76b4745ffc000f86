// The connector MCP server's answers to one POST, as a table over method,
// connector and body.
#include <map>

#include <gtest/gtest.h>

#include "googlemcp/server.h"

namespace googlemcp {
namespace {

// Builds a connector of kind "google" whose Google reference holds the service name and the
// account address; every other field keeps its default.
agentproto::ScaffoldConnector Google(const std::string& id, const std::string& service, const std::string& account) {
  agentproto::ScaffoldConnector c;
  c.ID = id;
  c.Kind = "google";
  c.Google = agentproto::GoogleConnectorRef{service, account};
  return c;
}

// Five connectors cover the cases the server must tell apart. These are two known services, an
// unknown service "mail", a connector of another kind and a Google connector with no Google
// reference. The lambda captures the table by value, so it stays valid after this function
// returns. An unknown id answers false with an empty connector.
Lookup Connectors() {
  std::map<std::string, agentproto::ScaffoldConnector> table;
  table["gm"] = Google("gm", "gmail", "ann@example.com");
  table["cal"] = Google("cal", "calendar", "ann@example.com");
  table["odd"] = Google("odd", "mail", "ann@example.com");
  agentproto::ScaffoldConnector remote;
  remote.ID = "remote";
  remote.Kind = "remote";
  table["remote"] = remote;
  agentproto::ScaffoldConnector bare;
  bare.ID = "bare";
  bare.Kind = "google";
  table["bare"] = bare;
  return [table](const std::string& id) -> std::pair<agentproto::ScaffoldConnector, bool> {
    auto it = table.find(id);
    if (it == table.end()) return {agentproto::ScaffoldConnector{}, false};
    return {it->second, true};
  };
}

TEST(GoogleServer, AnswersToOnePost) {
  Server server(nullptr, Connectors());
  // 2 << 20 is 2,097,152 padding bytes, so this body is valid JSON just over 2 MiB. The table
  // expects it refused as a parse error, the same answer given to a body the caller has already
  // flagged as too large.
  const std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(2 << 20, 'x') +
                          "\"}}";
  struct Case {
    const char* name;
    std::string method;
    std::string id;
    std::string body;
    // Tells the server the body was over the cap; with it set, even a valid ping is answered with
    // the parse error.
    bool too_large;
    int status;
    std::string answer;  // exact body, newline included
  } cases[] = {
      {"not POST", "GET", "gm", "", false, 405,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"POST required"}})" "\n"},
      {"unknown connector", "POST", "nope", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false, 404,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"no such Google connector on this computer"}})" "\n"},
      {"not google", "POST", "remote", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false, 404,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"no such Google connector on this computer"}})" "\n"},
      {"no google reference", "POST", "bare", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false, 404,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"no such Google connector on this computer"}})" "\n"},
      {"not JSON", "POST", "gm", "{", false, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})" "\n"},
      {"not an object", "POST", "gm", "[1]", false, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})" "\n"},
      {"wrong version", "POST", "gm", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", false, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})" "\n"},
      {"empty method", "POST", "gm", R"({"jsonrpc":"2.0","id":1,"method":""})", false, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})" "\n"},
      {"over the bridge's cap", "POST", "gm", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})" "\n"},
      {"2 MiB of valid JSON", "POST", "gm", big, false, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})" "\n"},
      {"ping", "POST", "gm", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", false, 200,
       R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n"},
      {"id kept as sent", "POST", "gm", R"({"jsonrpc":"2.0","id":"a<b","method":"ping"})", false, 200,
       R"({"jsonrpc":"2.0","id":"a\u003cb","result":{}})" "\n"},
      {"null id", "POST", "gm", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", false, 202, ""},
      {"no id", "POST", "gm", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false, 202, ""},
      {"initialized with an id", "POST", "gm", R"({"jsonrpc":"2.0","id":2,"method":"notifications/initialized"})",
       false, 200, R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n"},
      {"unknown method", "POST", "gm", R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", false, 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})" "\n"},
      {"arguments an array", "POST", "gm",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"read_thread","arguments":[]}})", false, 200,
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid params"}})" "\n"},
      {"no params", "POST", "gm", R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})", false, 200,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid params"}})" "\n"},
      {"name not a text", "POST", "gm", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":1}})",
       false, 200, R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid params"}})" "\n"},
      {"empty name", "POST", "gm", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":""}})", false,
       200,
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"unknown tool \"\""}],"isError":true}})"
       "\n"},
      {"escaped in the envelope", "POST", "gm",
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"<&>"}})", false, 200,
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"unknown tool \"\u003c\u0026\u003e\""}],"isError":true}})"
       "\n"},
      {"a service outside the four lists nothing", "POST", "odd", R"({"jsonrpc":"2.0","id":10,"method":"tools/list"})",
       false, 200, R"({"jsonrpc":"2.0","id":10,"result":{"tools":[]}})" "\n"},
      {"and calls nothing", "POST", "odd",
       R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"search_threads","arguments":null}})", false,
       200,
       R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"unknown tool \"search_threads\""}],"isError":true}})"
       "\n"},
  };
  for (const auto& c : cases) {
    // Requests refused before dispatch (wrong method, missing or non-Google connector, unreadable
    // body) answer with a null id even when the body carries one. A null or absent id makes the
    // request a notification, which gets 202 with an empty body. Tool failures come back as
    // results with isError set, not as JSON-RPC errors.
    HTTPAnswer got = server.ServeConnector({}, c.method, c.body, c.too_large, c.id);
    EXPECT_EQ(got.Status, c.status) << c.name;
    EXPECT_EQ(got.Body, c.answer) << c.name;
    // The content type is "application/json" exactly when there is a body; the 202 answers to
    // notifications carry neither.
    EXPECT_EQ(got.ContentType, c.answer.empty() ? "" : "application/json") << c.name;
  }
}

// Posts one request to the named connector, expects 200 and returns the parsed "result" member.
// Every caller here sends a request whose answer is a result.
Value Result(const Server& server, const std::string& id, const std::string& body) {
  HTTPAnswer got = server.ServeConnector({}, "POST", body, false, id);
  EXPECT_EQ(got.Status, 200) << got.Body;
  return (*base::json::Parse(got.Body))["result"];
}

// protocolVersion is echoed only when params is an object holding a non-empty string there. An
// empty string, a number, array params and null params all fall back to "2024-11-05".
// serverInfo.name ends in the connector's service.
TEST(GoogleServer, InitializeEchoesTheVersionAndNamesTheAccount) {
  Server server(nullptr, Connectors());
  struct Case {
    std::string params;
    const char* version;
  } cases[] = {{R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
               {R"({"protocolVersion":""})", "2024-11-05"},
               {R"([1,2])", "2024-11-05"},
               {R"({"protocolVersion":5})", "2024-11-05"},
               {"null", "2024-11-05"}};
  for (const auto& c : cases) {
    Value r = Result(server, "gm", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + c.params + "}");
    EXPECT_EQ(r["protocolVersion"], c.version) << c.params;
    EXPECT_EQ(r["serverInfo"]["name"], "kelvane-gmail");
    EXPECT_EQ(r["serverInfo"]["version"], "1");
    EXPECT_EQ(r["capabilities"], Value({{"tools", Value::object()}}));
  }
  // The calendar connector answers even with no params at all. Its instructions name the account,
  // so several connected accounts can be told apart.
  Value cal = Result(server, "cal", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(cal["serverInfo"]["name"], "kelvane-calendar");
  EXPECT_EQ(cal["instructions"],
            "Google Calendar of the Google account ann@example.com. Every tool here reads or changes only this "
            "account; if the user has several Google accounts connected, each is a separate server named after it.");
}

// tools/list keeps the server's own order. ToolNames returns names sorted in byte order and split
// by the read-only flag: the three readers for true, the two writers for false, and nothing for a
// service it does not know.
TEST(GoogleServer, GmailToolList) {
  Server server(nullptr, Connectors());
  Value tools = Result(server, "gm", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"search_threads", "read_thread", "read_message", "create_draft",
                                             "send_email"}));
  // Index 0 is search_threads and index 4 is send_email, so the hints separate a reading tool from
  // one that sends.
  EXPECT_EQ(tools[0]["annotations"], Value({{"readOnlyHint", true}, {"openWorldHint", true}}));
  EXPECT_EQ(tools[4]["annotations"], Value({{"readOnlyHint", false}, {"openWorldHint", true}}));
  EXPECT_NE(tools[0]["description"].get<std::string>().find("Search ann@example.com's Gmail with"), std::string::npos);
  // "required" appears only when some argument is required.
  EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[1]["inputSchema"]["required"], Value::array({"threadId"}));
  EXPECT_EQ(tools[3]["inputSchema"]["required"], Value::array({"body"}));
  EXPECT_EQ(tools[3]["inputSchema"]["additionalProperties"], false);
  // Dump keeps member order, so this fixes the schema layout: type, properties,
  // additionalProperties, then required last.
  EXPECT_EQ(base::json::Dump(tools[1]["inputSchema"]),
            R"({"type":"object","properties":{"threadId":{"type":"string","description":"The thread id from search_threads."}},"additionalProperties":false,"required":["threadId"]})");

  EXPECT_EQ(ToolNames("gmail", true), (std::vector<std::string>{"read_message", "read_thread", "search_threads"}));
  EXPECT_EQ(ToolNames("gmail", false), (std::vector<std::string>{"create_draft", "send_email"}));
  EXPECT_TRUE(ToolNames("mail", true).empty());
}

}  // namespace
}  // namespace googlemcp
