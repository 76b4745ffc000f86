// A connector server over the test host's Google fakes: the host and its
// Gmail fake (whose call record the other services' fakes share) start
// first, a service's own fake joins them, then the server for one
// connector of that service, called as the bridge calls it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "googlemcp/server.h"
#include "testhost/google_apis.h"
#include "testhost/testhost.h"

namespace googlemcp {

class ConnectorFixture : public ::testing::Test {
 protected:
  using Json = testhost::Json;

  void StartHost() {
    auto started = testhost::TestHost::Start();
    ASSERT_TRUE(started.ok());
    host = std::move(*started);
    google = std::make_unique<testhost::GoogleAPIs>(*host);
  }
  // Every API on the host, with a short client time-out.
  ServerOptions HostOptions() const {
    ServerOptions options;
    options.endpoints = EndpointsAt(host->URL());
    options.http = HTTPClient{std::chrono::seconds(10)};
    return options;
  }
  // The server for the connector kConnector of `service`, whose tokens
  // are minted at once.
  void StartServer(const std::string& service, ServerOptions options) {
    auto tokens = std::make_shared<TokenSource>(
        [](const std::string&, const std::string&) { return "refresh"; },
        [](const base::Context&, const std::string&, const std::string&) -> base::Result<MintedToken> {
          return MintedToken{"access", 3600};
        });
    server = std::make_unique<Server>(tokens, [service](const std::string& id) {
      agentproto::ScaffoldConnector c;
      c.ID = id;
      c.Kind = "google";
      c.Google = agentproto::GoogleConnectorRef{service, "me@example.com"};
      return std::pair{c, true};
    }, std::move(options));
  }

  Json RPC(const std::string& method, const Json& params = Json::object()) {
    Json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    return Json::parse(server->ServeConnector({}, "POST", req.dump(), false, kConnector).Body);
  }
  // The tool's result: its text, and whether it is an error.
  std::pair<std::string, bool> Run(const std::string& tool, const Json& args) {
    Json result = RPC("tools/call", {{"name", tool}, {"arguments", args}})["result"];
    return {result["content"][0]["text"], result.value("isError", false)};
  }
  Json RunJSON(const std::string& tool, const Json& args) {
    auto [text, is_error] = Run(tool, args);
    EXPECT_FALSE(is_error) << tool << " " << args.dump() << ": " << text;
    return is_error ? Json() : Json::parse(text);
  }

  static constexpr const char* kConnector = "c1";
  std::unique_ptr<testhost::TestHost> host;
  std::unique_ptr<testhost::GoogleAPIs> google;
  std::unique_ptr<Server> server;
};

}  // namespace googlemcp
