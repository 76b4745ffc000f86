/*
 * Fakes Gmail's REST routes, the token revocation endpoint and the connector's token-mint route on
 * a TestHost, all sharing one State behind a mutex. Each Gmail route first runs the Screener,
 * which records the call and may answer a scripted failure or a 401. Only then does the route lock
 * State to read or write messages. Threads are not stored: each request rebuilds them from the
 * flat message list by threadId. The test-side setters and getters take the same mutex, so they
 * can run while the host serves requests.
 */
#include "testhost/google_apis.h"

#include <algorithm>
#include <deque>
#include <map>
#include <thread>

#include "base/strings.h"
#include "testhost/wire.h"

namespace testhost {

struct GoogleAPIs::State {
  mutable std::mutex mu;
  std::vector<Json> messages;  // in the order added
  Failure next = Failure::kNone;
  std::string next_message;
  // Counts down in the Screener, and only while a failure is pending. The failure fires on the
  // request that finds it at zero: with after=2, two requests pass and the third fails.
  int next_after = 0;
  Failure always = Failure::kNone;
  std::string always_message;
  std::vector<Call> calls;
  std::vector<Stored> stored;
  int revoke_status = 200;
  std::vector<std::string> revoked;
  std::deque<std::pair<Response, std::chrono::milliseconds>> mints;  // each with its delay
  int mint_calls = 0;
  // Numbers the unscripted mint answers, so each one carries a different token.
  int minted = 0;
  std::vector<std::pair<std::string, std::string>> mint_requests;
  // One counter serves both sent messages and drafts, so their ids never repeat across the two
  // kinds.
  int next_id = 0;
};

namespace {

const std::string kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverses B64URL. Each character adds six bits to val, and a byte is emitted once eight are ready
// (bits >= 0). Three characters give 18 bits: two bytes, with two bits dropped. Padding ends the
// input. Any character outside kB64 makes the whole result empty, so a malformed raw is stored as
// empty text.
std::string DecodeB64URL(const std::string& s) {
  std::string out;
  int val = 0, bits = -8;
  for (char c : s) {
    if (c == '=') break;
    size_t p = kB64.find(c);
    if (p == std::string::npos) return "";
    // Masking to 24 bits keeps the shifted int from growing without bound; only the low bits are
    // ever read.
    val = ((val << 6) + static_cast<int>(p)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// Every value of a repeated query key, in order.
std::vector<std::string> QueryValues(const std::string& target, const std::string& key) {
  std::vector<std::string> out;
  size_t q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  size_t start = 0;
  // The '<=' lets a trailing empty pair be visited. A pair with no '=' never matches, because eq
  // must be found.
  while (start <= rest.size()) {
    size_t amp = rest.find('&', start);
    std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) == key && eq != std::string::npos)
      out.push_back(PercentDecode(pair.substr(eq + 1), true));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Builds Gmail's format=metadata view. The message keeps every top-level member, but its payload
// is replaced by only mimeType and the headers whose names match a wanted name case-insensitively,
// so body and parts are dropped. Headers keep the message's order, and a name listed twice in
// wanted pushes the header twice. A message without a payload gets one holding just an empty
// headers array.
Json Metadata(const Json& message, const std::vector<std::string>& wanted) {
  Json out = message;
  Json payload = Json::object();
  Json headers = Json::array();
  if (message.contains("payload")) {
    for (const auto& h : message["payload"].value("headers", Json::array())) {
      const std::string name = base::Lower(h.value("name", ""));
      for (const auto& w : wanted)
        if (base::Lower(w) == name) headers.push_back(h);
    }
    payload["mimeType"] = message["payload"].value("mimeType", "");
  }
  payload["headers"] = headers;
  out["payload"] = payload;
  return out;
}

}  // namespace

// Only k403 uses the given message; the other failures have fixed bodies. kNone falls through to
// an empty 200 JSON object.
Response GoogleAPIs::FailureAnswer(Failure f, const std::string& message) {
  switch (f) {
    case GoogleAPIs::Failure::k401:
      return Response::Json(401, {{"error", {{"code", 401}, {"message", "Invalid Credentials"}, {"status", "UNAUTHENTICATED"}}}});
    case GoogleAPIs::Failure::k403:
      return Response::Json(403, {{"error", {{"code", 403}, {"message", message}, {"status", "PERMISSION_DENIED"}}}});
    case GoogleAPIs::Failure::k403DisabledComments:
      return Response::Json(
          403, {{"error",
                 {{"code", 403},
                  {"message", "The video identified by the videoId parameter has disabled comments."},
                  {"errors", Json::array({{{"reason", "commentsDisabled"}, {"domain", "youtube.commentThread"}}})}}}});
    case GoogleAPIs::Failure::k500NonJSON:
      return Response::Text(500, "<html><body>Internal Server Error</body></html>");
    case GoogleAPIs::Failure::kNone:
      break;
  }
  return Response::Json(200, Json::object());
}

Response GoogleAPIs::ErrorAnswer(int status, const std::string& message, const std::string& reason,
                                 const std::string& domain, const std::string& location) {
  Json detail = {{"message", message}, {"domain", domain}, {"reason", reason}};
  // With a location, the error entry also says the fault lies in that query parameter.
  if (!location.empty()) {
    detail["location"] = location;
    detail["locationType"] = "parameter";
  }
  return Response::Json(status, {{"error", {{"code", status}, {"message", message}, {"errors", Json::array({detail})}}}});
}

// Encodes in URL-safe base64 with '=' padding. Each byte adds eight bits, and every complete
// six-bit group becomes a character. Two bytes give two characters with four bits left over.
std::string GoogleAPIs::B64URL(const std::string& bytes) {
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : bytes) {
    val = ((val << 8) + c) & 0xFFFFFF;
    bits += 8;
    while (bits >= 0) {
      out += kB64[(val >> bits) & 0x3F];
      bits -= 6;
    }
  }
  // Leftover bits are shifted up and zero-filled into one last character; two input bytes thus end
  // as three characters plus one '='.
  if (bits > -6) out += kB64[((val << 8) >> (bits + 8)) & 0x3F];
  while (out.size() % 4) out += '=';
  return out;
}

Json GoogleAPIs::PlainMessage(const std::string& id, const std::string& thread_id, const std::string& from,
                              const std::string& subject, const std::string& body, const std::string& date) {
  // An empty date is replaced by a fixed Date header value.
  const std::string when = date.empty() ? "Tue, 15 Dec 2026 09:00:00 +0000" : date;
  return {{"id", id},
          {"threadId", thread_id},
          {"labelIds", Json::array({"INBOX"})},
          {"snippet", body.substr(0, 100)},
          {"payload",
           {{"mimeType", "text/plain"},
            {"filename", ""},
            {"headers", Json::array({{{"name", "From"}, {"value", from}},
                                     {{"name", "To"}, {"value", "me@example.com"}},
                                     {{"name", "Subject"}, {"value", subject}},
                                     {{"name", "Date"}, {"value", when}},
                                     {{"name", "Message-ID"}, {"value", "<" + id + "@mail.example.com>"}}})},
            {"body", {{"size", body.size()}, {"data", B64URL(body)}}}}}};
}

// The returned function holds its own shared_ptr to State, so it stays usable inside other fakes'
// routes. It locks State for the whole check and releases it before the caller's handler locks
// again. The call is recorded first, even when it then fails. A one-shot failure takes precedence
// over the always failure, which takes precedence over the bearer check.
std::function<std::optional<Response>(const Request&)> GoogleAPIs::Screener() const {
  auto st = state_;
  return [st](const Request& r) -> std::optional<Response> {
    std::lock_guard<std::mutex> lock(st->mu);
    std::string auth = r.Header("authorization");
    // The recorded bearer is the header minus "Bearer ", or the whole header when that prefix is
    // absent.
    st->calls.push_back({r.method, r.path, r.target, auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : auth, r.body});
    if (st->next != Failure::kNone && st->next_after-- == 0) {
      Failure f = st->next;
      st->next = Failure::kNone;
      return FailureAnswer(f, st->next_message);
    }
    if (st->always != Failure::kNone) return FailureAnswer(st->always, st->always_message);
    // A header without the prefix, or holding nothing after it, gets the 401.
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() == 7)
      return FailureAnswer(Failure::k401, "");
    return std::nullopt;
  };
}

GoogleAPIs::GoogleAPIs(TestHost& host) : state_(std::make_shared<State>()) {
  auto st = state_;
  auto screen = Screener();
  const std::string gmail = "/gmail/v1/users/me";

  host.Route("GET", gmail + "/threads", [st, screen](const Request& r) {
    if (auto f = screen(r)) return *f;
    std::lock_guard<std::mutex> lock(st->mu);
    // Threads newest first: ordered by their last message.
    std::vector<std::string> order;
    std::map<std::string, Json> last;
    for (const auto& m : st->messages) {
      const std::string t = m.value("threadId", "");
      // Moving a thread to the back each time one of its messages appears leaves order sorted by
      // each thread's last message. Reversing then puts the newest thread first: messages in
      // threads a, b, a give b, a, then a, b after the reverse. Messages without a threadId group
      // under an empty id.
      order.erase(std::remove(order.begin(), order.end(), t), order.end());
      order.push_back(t);
      last[t] = m;
    }
    std::reverse(order.begin(), order.end());
    size_t max = 100;
    if (auto it = r.query.find("maxResults"); it != r.query.end()) max = std::stoul(it->second);
    size_t from = 0;
    // The page token is simply the index of the first thread to return. With maxResults=2 over 5
    // threads, the pages give tokens "2", then "4", then none.
    if (auto it = r.query.find("pageToken"); it != r.query.end()) from = std::stoul(it->second);
    Json threads = Json::array();
    for (size_t i = from; i < order.size() && threads.size() < max; ++i)
      threads.push_back({{"id", order[i]}, {"snippet", last[order[i]].value("snippet", "")}, {"historyId", "1"}});
    Json out = {{"threads", threads}, {"resultSizeEstimate", order.size()}};
    if (from + threads.size() < order.size()) out["nextPageToken"] = std::to_string(from + threads.size());
    // An empty page omits the threads key rather than sending an empty array.
    if (threads.empty()) out.erase("threads");
    return Response::Json(200, out);
  });
  host.Route("GET", gmail + "/threads/{id}", [st, screen](const Request& r) {
    if (auto f = screen(r)) return *f;
    std::lock_guard<std::mutex> lock(st->mu);
    const std::string id = r.params.at("id");
    const bool metadata = r.query.count("format") && r.query.at("format") == "metadata";
    // Every metadataHeaders value is read from the raw target, since the query map holds only one
    // value per key.
    const auto wanted = QueryValues(r.target, "metadataHeaders");
    Json messages = Json::array();
    for (const auto& m : st->messages)
      if (m.value("threadId", "") == id) messages.push_back(metadata ? Metadata(m, wanted) : m);
    // An id that no message's threadId carries is a 404.
    if (messages.empty())
      return Response::Json(404, {{"error", {{"code", 404}, {"message", "Requested entity was not found."}}}});
    return Response::Json(200, {{"id", id}, {"historyId", "1"}, {"messages", messages}});
  });
  host.Route("GET", gmail + "/messages/{id}", [st, screen](const Request& r) {
    if (auto f = screen(r)) return *f;
    std::lock_guard<std::mutex> lock(st->mu);
    const std::string id = r.params.at("id");
    const bool metadata = r.query.count("format") && r.query.at("format") == "metadata";
    for (const auto& m : st->messages)
      if (m.value("id", "") == id)
        return Response::Json(200, metadata ? Metadata(m, QueryValues(r.target, "metadataHeaders")) : m);
    return Response::Json(404, {{"error", {{"code", 404}, {"message", "Requested entity was not found."}}}});
  });
  // Records a sent message or draft and chooses its ids: the first letter of kind plus the shared
  // counter, such as "s1" or "d2". A message without a threadId gets a new thread named "t" plus
  // the id, for example "ts1".
  auto store = [st](const std::string& kind, const Json& message) {
    std::lock_guard<std::mutex> lock(st->mu);
    const std::string id = kind.substr(0, 1) + std::to_string(++st->next_id);
    std::string thread = message.value("threadId", "");
    if (thread.empty()) thread = "t" + id;
    // Stored keeps the threadId exactly as sent, so it is empty for a new thread even though the
    // answer names one.
    st->stored.push_back({kind, DecodeB64URL(message.value("raw", "")), message.value("threadId", "")});
    return std::pair{id, thread};
  };
  host.Route("POST", gmail + "/messages/send", [screen, store](const Request& r) {
    if (auto f = screen(r)) return *f;
    // Parsing runs without exceptions, so invalid JSON becomes a discarded value that fails
    // is_object and gets the 400.
    Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("raw"))
      return Response::Json(400, {{"error", {{"code", 400}, {"message", "'raw' RFC822 payload message string or uploading message via /upload/* URL required"}}}});
    auto [id, thread] = store("send", body);
    return Response::Json(200, {{"id", id}, {"threadId", thread}, {"labelIds", Json::array({"SENT"})}});
  });
  host.Route("POST", gmail + "/drafts", [screen, store](const Request& r) {
    if (auto f = screen(r)) return *f;
    Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("message") || !body["message"].contains("raw"))
      return Response::Json(400, {{"error", {{"code", 400}, {"message", "Invalid draft"}}}});
    auto [id, thread] = store("draft", body["message"]);
    // The draft's own id is "r" plus its message id, such as "rd2".
    return Response::Json(200, {{"id", "r" + id}, {"message", {{"id", id}, {"threadId", thread}}}});
  });
  // Runs no Screener, so revocations are neither recorded in Calls nor hit by scripted failures. A
  // body not starting with "token=" records an empty token.
  host.Route("POST", "/revoke", [st](const Request& r) {
    std::lock_guard<std::mutex> lock(st->mu);
    std::string token;
    if (r.body.rfind("token=", 0) == 0) token = PercentDecode(r.body.substr(6), true);
    st->revoked.push_back(token);
    if (st->revoke_status == 200) return Response::Json(200, Json::object());
    return Response::Json(st->revoke_status, {{"error", "invalid_token"}});
  });
  // Runs no Screener either. Every request is counted and recorded before it is answered, and a
  // body that is not a JSON object records an empty refresh token.
  host.Route("POST", "/api/chat/connectors/{id}/google/token", [st](const Request& r) {
    std::unique_lock<std::mutex> lock(st->mu);
    ++st->mint_calls;
    Json body = Json::parse(r.body, nullptr, false);
    st->mint_requests.emplace_back(body.is_object() ? body.value("refreshToken", "") : "", r.Header("authorization"));
    if (!st->mints.empty()) {
      auto [out, delay] = st->mints.front();
      st->mints.pop_front();
      // The scripted answer is popped under the lock, but the lock is released before the delay,
      // so test-side getters are not held up by it.
      lock.unlock();
      std::this_thread::sleep_for(delay);
      return out;
    }
    // minted only advances here, so scripted answers use up no numbers: one scripted answer
    // followed by a default still gives "fake-access-1".
    return Response::Json(200, {{"accessToken", "fake-access-" + std::to_string(++st->minted)}, {"expiresIn", 3600}});
  });
}

void GoogleAPIs::AddMessage(const Json& message) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->messages.push_back(message);
}

// Replaces any pending one-shot failure rather than queueing a second one. Passing kNone clears
// it.
void GoogleAPIs::FailNext(Failure f, const std::string& message, int after) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->next = f;
  state_->next_message = message;
  state_->next_after = after;
}

// kNone turns the standing failure off.
void GoogleAPIs::FailAlways(Failure f, const std::string& message) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->always = f;
  state_->always_message = message;
}

// Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<GoogleAPIs::Call> GoogleAPIs::Calls() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->calls;
}

std::vector<GoogleAPIs::Stored> GoogleAPIs::StoredMessages() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->stored;
}

void GoogleAPIs::SetRevokeStatus(int status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->revoke_status = status;
}

std::vector<std::string> GoogleAPIs::Revoked() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->revoked;
}

// Answers queue up: each PushMint adds one more scripted answer after those already pushed.
void GoogleAPIs::PushMint(Response r, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->mints.emplace_back(std::move(r), delay);
}

int GoogleAPIs::MintCalls() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->mint_calls;
}

std::vector<std::pair<std::string, std::string>> GoogleAPIs::MintRequests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->mint_requests;
}

}  // namespace testhost
