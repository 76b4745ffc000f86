// The bridge's shared state, seen by its request handling and by its
// listener (private to the bridge's sources).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bridge/bridge.h"

namespace corund::bridge {

namespace internal {
struct Listener;  // the Beast side, defined in bridge_server.cpp
}

struct MCPServer::Impl {
  LogFunc log;

  // Written at start-up, read by every request.
  mutable std::shared_mutex mu;
  BridgeInvocations invocations;
  ListToolsFunc list_tools;
  CallToolFunc call_tool;
  GoogleRouteFunc google;

  // Made once per process and kept across a Stop and a second Start.
  std::string token;

  std::mutex life_mu;  // guards listener, retired and addr
  std::shared_ptr<internal::Listener> listener;
  // Listeners stopped before a later Start: their connection tasks may
  // still run, and are joined when the server goes.
  std::vector<std::shared_ptr<internal::Listener>> retired;
  std::string addr;

  BridgeResponse Handle(const BridgeRequest& request) const;
  // The refusal a request gets from its request line and headers alone (a
  // path outside the bridge, a method other than POST, a missing or wrong
  // token, a foreign Host or Origin); none when its body may be read.
  std::optional<BridgeResponse> Screen(const BridgeRequest& request) const;
  // Why a Google connector message may not go on: it names no run and
  // carries no credential that leads to one, the run is not live or not
  // the caller's, or the connector is not one of the run's agent's. A
  // shared program's credential opens the server and lists its tools.
  base::Error RefuseGoogleCall(const BridgeRequest& request, const std::string& connector_id) const;
};

}  // namespace corund::bridge
