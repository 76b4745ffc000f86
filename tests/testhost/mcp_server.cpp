/*
 * Serves a fixed JSON-RPC endpoint shaped like a remote MCP server on the test host at one path.
 * GET is refused with 405. POST answers initialize, tools/list, tools/call and ping with canned
 * results built from the tool names given at construction, and answers any other method with a
 * method-not-found error.
 */
#include "testhost/mcp_server.h"

namespace testhost {

RemoteMCPServer::RemoteMCPServer(TestHost& host, std::string path, std::vector<std::string> tools)
    : path_(std::move(path)) {
  host.Route("GET", path_, [](const Request&) { return Response::Text(405, "method not allowed"); });
  host.Route("POST", path_, [tools](const Request& r) {
    const Json req = Json::parse(r.body, nullptr, false);
    // Any body that is not a JSON object, including an array, gets the parse error with a null id.
    if (!req.is_object()) return Response::Json(400, {{"jsonrpc", "2.0"}, {"id", nullptr},
                                                      {"error", {{"code", -32700}, {"message", "parse error"}}}});
    const std::string method = req.value("method", "");
    // A request with no id, or a null id, is a notification: it gets 202 with an empty body
    // whatever its method.
    if (!req.contains("id") || req["id"].is_null()) return Response::Text(202, "");
    Json result;
    if (method == "initialize") {
      // The client's protocolVersion is echoed back; this value is used only when the client sends
      // none.
      std::string version = "2025-03-26";
      if (req.contains("params") && req["params"].is_object())
        version = req["params"].value("protocolVersion", version);
      result = {{"protocolVersion", version},
                {"capabilities", {{"tools", Json::object()}}},
                {"serverInfo", {{"name", "stand-in"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      Json list = Json::array();
      // Only the first tool is marked read-only. With tools {"a","b"}, "a" gets readOnlyHint true
      // and "b" false.
      for (size_t i = 0; i < tools.size(); ++i)
        list.push_back({{"name", tools[i]},
                        {"description", "Stand-in tool " + tools[i] + "."},
                        {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}},
                        {"annotations", {{"readOnlyHint", i == 0}}}});
      result = {{"tools", list}};
    } else if (method == "tools/call") {
      // Every call answers the same text, whatever the tool name or arguments.
      result = {{"content", {{{"type", "text"}, {"text", "stand-in result"}}}}};
    } else if (method == "ping") {
      result = Json::object();
    } else {
      // An unknown method still gets HTTP 200, with the error carried in the JSON-RPC body.
      return Response::Json(200, {{"jsonrpc", "2.0"}, {"id", req["id"]},
                                  {"error", {{"code", -32601}, {"message", "method not found"}}}});
    }
    return Response::Json(200, {{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}});
  });
}

}  // namespace testhost
