// The bridge's request checks, kept apart from the transport so that each
// rule reads on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"

namespace corund::bridge {

struct BridgePath {
  std::string Token;
  std::string Rest;  // what follows the token ("google/<id>"), "" for none
};

// "/mcp/T/google/C" gives {T, "google/C"}; "/mcp/T" and "/mcp/T/" give {T, ""}.
BridgePath SplitBridgePath(std::string_view path);

// "localhost", 127.0.0.0/8, ::1 or an IPv6 form of an IPv4 loopback
// address, with or without a port and square brackets.
bool IsLoopbackHostPort(std::string_view host_port);

// The host part of a URL's authority ("" when the text is not an absolute
// URL with an authority).
std::optional<std::string> URLHost(std::string_view url);

// True when the Content-Type names application/json (parameters allowed).
bool IsJSONContentType(std::string_view content_type);

struct Refusal {
  int Status;
  std::string Reason;
};

// The token, Host and Origin checks, in that order: what the request line
// and the headers decide before any body is read.
std::optional<Refusal> ScreenBridgeHeaders(const BridgeRequest& request, const std::string& token,
                                           std::string_view path_token);

// The token, Host, Origin and Content-Type checks, in that order.
std::optional<Refusal> AuthorizeBridgeRequest(const BridgeRequest& request, const std::string& token,
                                              std::string_view path_token);

}  // namespace corund::bridge
