// A small HTTP client for the host's REST API, model providers, Google's
// APIs, the OpenCode serve API and release feeds.
//
//   auto resp = httpclient::DoOK(ctx, httpclient::JSONRequest("POST", url, body));
//   if (!resp.ok()) return resp.error();   // "POST https://h/x: status 404: ..."
//
// Any status is a response for Do; DoOK turns a status outside 200-299 into
// an error that carries the status (StatusOf). The context cancels a
// transfer at once and its deadline bounds it. Proxies come from the
// environment (http_proxy, https_proxy, no_proxy), except for loopback
// addresses, which are always reached directly.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/result.h"

namespace httpclient {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of a header, names compared without regard to case; empty
// when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Bounds the whole exchange (zero: only the context's deadline does).
  std::chrono::milliseconds timeout{0};
  // At most 10, http and https only. Headers other than Accept*,
  // Content-Type, Content-Language, Cache-Control and User-Agent follow a
  // redirect only to the same server (or its https form).
  bool follow_redirects = true;
  // A longer body fails the request (the error Is() ErrTooLarge()) instead
  // of filling memory; not applied when streaming through on_body.
  size_t max_response_bytes = size_t{64} << 20;
  // Streaming (leave timeout at zero for long-lived streams): called once with the final status and headers before any
  // body bytes, then with each piece of the body as it arrives (the
  // response's body then stays empty). Returning false from on_body ends
  // the transfer early without an error.
  std::function<void(int status, const Headers& headers)> on_head;
  std::function<bool(std::string_view chunk)> on_body;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final response, in arrival order
  std::string body;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  bool OK() const { return status >= 200 && status < 300; }
};

// What a status error carries (base::Error::As<StatusError>()).
struct StatusError {
  std::string method;
  std::string url;
  int status = 0;
  std::string body;  // the whole response body
};
// Every status error wraps this sentinel: err.Is(ErrStatus()).
const base::Error& ErrStatus();
// What a request fails with when its answer is longer than its
// max_response_bytes: err.Is(ErrTooLarge()).
const base::Error& ErrTooLarge();
// What a request fails with when the server could not be reached at all
// (its name did not resolve, or nothing accepted the connection, or the
// connection or its TLS handshake broke off before an answer):
// err.Is(ErrUnreachable()).
const base::Error& ErrUnreachable();
// The HTTP status a DoOK error carries; 0 for any other error.
int StatusOf(const base::Error& err);
// "<method> <url>: status <code>: <first 512 bytes of the body, trimmed>"
base::Error MakeStatusError(const Request& req, const Response& resp);

// The exchange; an error only when no response arrived: "GET <url>: <why>".
// When ctx ends the error Is() ctx.Err(); a request timeout Is()
// base::ErrDeadlineExceeded().
base::Result<Response> Do(const base::Context& ctx, const Request& req);
// Do, with a status outside 200-299 as a status error.
base::Result<Response> DoOK(const base::Context& ctx, const Request& req);

// A request with a JSON body (may be empty) and JSON content headers.
Request JSONRequest(std::string method, std::string url, std::string json_body = "");

// The response body decoded into T (a record with a field table);
// failure: "decode <method> <url>: <why>".
template <class T>
base::Result<T> DecodeJSON(const Request& req, const Response& resp) {
  T out{};
  if (base::Error err = base::json::Unmarshal(resp.body, out))
    return base::Errorf("decode %s %s: %w", req.method, req.url, err);
  return out;
}
base::Result<base::json::Value> DecodeJSONValue(const Request& req, const Response& resp);

// DoOK, then DecodeJSON.
template <class T>
base::Result<T> DoJSON(const base::Context& ctx, const Request& req) {
  auto resp = DoOK(ctx, req);
  if (!resp.ok()) return resp.error();
  return DecodeJSON<T>(req, *resp);
}

// `segment` escaped so that it stays exactly one path segment in a URL:
// everything but unreserved characters and "$&+:=@" percent-encoded
// ("a b/c" -> "a%20b%2Fc"), and a segment of dots alone written as "%2E"s,
// so that ids from frames or the host can add no "/" or ".." step, query or
// fragment to the path they are put into.
std::string EscapePathSegment(std::string_view segment);
// A query component: spaces as "+", everything but unreserved characters
// percent-encoded.
std::string EscapeQuery(std::string_view component);
// "k1=v1&k2=v2" in the order given, both sides escaped.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace httpclient
