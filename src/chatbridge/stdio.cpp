#include "chatbridge/stdio.h"

#include <iostream>
#include <string>

#include "base/json.h"

namespace chatbridge {

namespace {

std::string ErrorAnswer(const base::json::Value& id, int code, std::string_view message) {
  base::json::Value answer = base::json::Value::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer["error"] = base::json::Value::object();
  answer["error"]["code"] = code;
  answer["error"]["message"] = std::string(message);
  return base::json::Dump(answer);
}

}  // namespace

base::Error ServeJSONRPC(const base::Context& ctx, corund::daemon::Daemon& d, std::istream& in, std::ostream& out) {
  std::string line;
  while (!ctx.IsDone() && std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto req = base::json::Parse(line);
    std::string answer;
    if (!req.ok() || !req->is_object()) {
      answer = ErrorAnswer(nullptr, -32700, "parse error");
    } else if (!req->contains("id")) {
      continue;  // a notification gets no answer
    } else {
      // No tool is served on this face yet.
      answer = ErrorAnswer((*req)["id"], -32601, "method not found");
    }
    out << answer << '\n';
    out.flush();
  }
  if (in.bad()) return base::Error::New("read stdin: input failed");
  return {};
}

base::Error ServeJSONRPCStdio(const base::Context& ctx, corund::daemon::Daemon& d) {
  return ServeJSONRPC(ctx, d, std::cin, std::cout);
}

}  // namespace chatbridge
