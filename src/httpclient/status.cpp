/*
 * Holds the non-transfer half of the client: header lookup, the sentinel errors, building status
 * errors, DoOK on top of Do, and the JSON request and decode helpers.
 */
#include <cctype>

#include "base/utf8.h"
#include "httpclient/httpclient.h"

namespace httpclient {

std::string HeaderValue(const Headers& headers, std::string_view name) {
  // This is an ASCII case-insensitive comparison. The lengths are compared first, then each byte
  // is compared after tolower.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  // The first match wins, and an empty header value cannot be told apart from an absent one.
  for (const auto& h : headers)
    if (same(h.name, name)) return h.value;
  return "";
}

const base::Error& ErrStatus() {
  // Each sentinel is a function-local static, so every call returns the same object for wrapping
  // and Is() checks.
  static const base::Error err = base::Error::New("unexpected HTTP status");
  return err;
}

const base::Error& ErrTooLarge() {
  static const base::Error err = base::Error::New("response too large");
  return err;
}

const base::Error& ErrUnreachable() {
  static const base::Error err = base::Error::New("the server could not be reached");
  return err;
}

int StatusOf(const base::Error& err) {
  // For errors that carry no StatusError value, As returns null, and StatusOf gives 0.
  const StatusError* s = err.As<StatusError>();
  return s ? s->status : 0;
}

base::Error MakeStatusError(const Request& req, const Response& resp) {
  constexpr size_t kExcerpt = 512;
  std::string_view body = resp.body;
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!body.empty() && blank(body.front())) body.remove_prefix(1);
  while (!body.empty() && blank(body.back())) body.remove_suffix(1);
  std::string text = base::Sprintf("%s %s: status %d", req.method, req.url, resp.status);
  if (!body.empty()) {
    // The excerpt is cut with Utf8TruncateBytes to kExcerpt bytes, and "..." is added only when
    // something was actually cut.
    std::string_view excerpt = base::Utf8TruncateBytes(body, kExcerpt);
    text += ": ";
    text += excerpt;
    if (excerpt.size() < body.size()) text += "...";
  }
  // Wrapping ErrStatus is what makes err.Is(ErrStatus()) hold.
  return base::Error::WithValue(std::move(text), StatusError{req.method, req.url, resp.status, resp.body},
                                {ErrStatus()});
}

base::Result<Response> DoOK(const base::Context& ctx, const Request& req) {
  auto resp = Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // A 404 whose body is " not found\n" becomes "GET <url>: status 404: not found". A transport
  // failure passes through unchanged.
  if (!resp->OK()) return MakeStatusError(req, *resp);
  return resp;
}

Request JSONRequest(std::string method, std::string url, std::string json_body) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(json_body);
  req.headers.push_back({"Accept", "application/json"});
  // Accept is always sent. Content-Type is sent only when there is a body to describe.
  if (!req.body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  return req;
}

base::Result<base::json::Value> DecodeJSONValue(const Request& req, const Response& resp) {
  auto v = base::json::Parse(resp.body);
  if (!v.ok()) return base::Errorf("decode %s %s: %w", req.method, req.url, v.error());
  return v;
}

}  // namespace httpclient
