// A local stand-in for the hosted chat service, for tests and the demo.
//
// One loopback port serves both faces of the host that corund talks to:
//   - the websocket at /api/internal/corund/connect: it sends
//     `session.challenge`, checks the Ed25519 signature of `session.attest`
//     for real, checks the ticket (one use each) or the session id and bearer
//     of a redial, and answers `session.registered` with a fresh session id
//     and bearer. Everything the daemon sends is recorded; tests inject
//     frames, device events or raw bytes and close with a chosen code.
//   - REST: a route table (method + path pattern -> handler). Every request is
//     recorded, whether a route matched or not.
//
// Adding a REST endpoint a test needs is one call, no new code here:
//
//   host.Script("POST", "/api/chat/channels/{channel}/agent-question-ask",
//               testhost::Response::Json(200, {{"ok", true}}));
//   host.Route("GET", "/api/chat/channels/{channel}/agent-question-await",
//              [](const testhost::Request& r) {
//                // r.params["channel"], r.query["questionId"], r.body ...
//                return testhost::Response::Json(200, {{"status", "once"}, {"selected", {"Allow"}}});
//              });
//   auto req = host.WaitRequest(testhost::PathIs("/api/chat/channels/c1/agent-question-answer"), 10s);
//
// Patterns match whole path segments: "{name}" captures one segment, a final
// "*" matches the rest. A later Route/Script for the same method and pattern
// replaces the earlier one, so a test can re-script an answer mid-run.
// Unmatched requests get 404 {"error":"not_found"}.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace testhost {

using Json = nlohmann::json;
using Duration = std::chrono::milliseconds;

inline constexpr const char* kConnectPath = "/api/internal/corund/connect";

// One HTTP request as the host received it (REST or websocket upgrade).
struct Request {
  int64_t seq = 0;
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // decoded path without the query
  std::map<std::string, std::string> query;    // decoded; last value wins
  std::map<std::string, std::string> headers;  // names in lower case
  std::map<std::string, std::string> params;   // captures of the route pattern
  std::string body;
  std::chrono::steady_clock::time_point at;  // when it arrived
  int tcp = 0;  // the TCP connection it came on, numbered from 1 in accept order
  std::string Header(const std::string& lower_name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::map<std::string, std::string> headers;
  // The request is recorded and its TCP connection closed without an
  // answer, as a host that fails mid-request or a proxy that drops it.
  bool drop = false;
  static Response Json(int status, const testhost::Json& body);
  static Response Text(int status, std::string body);
  static Response Drop();
};

using Handler = std::function<Response(const Request&)>;

// One websocket connection the daemon opened (or tried to).
struct Connection {
  int id = 0;
  Request upgrade;         // the upgrade request: query, headers
  bool refused = false;    // answered with an HTTP error instead of upgrading
  bool attested = false;   // `session.registered` was sent
  std::string session_id;  // assigned at registration
  std::string bearer;      // issued at registration
  std::optional<int> close_code;  // set once the connection ended
  std::string close_reason;
};

// One websocket message the daemon sent.
struct Frame {
  int64_t seq = 0;
  int conn = 0;
  std::string raw;      // the message bytes as received
  std::string type;     // frame type, or the device event name
  Json payload;         // the frame payload, or the device event data
  Json envelope;        // the whole JSON envelope (frames only)
  bool device = false;  // a device event {event, data}
  bool decoded = false; // raw parsed as a frame or a device event
  std::chrono::steady_clock::time_point at;
};

// What the host does with the next attestation(s); consumed one per
// connection that reaches the attestation, default kAccept.
enum class Attest {
  kAccept,            // challenge, verify, register (credentials checked)
  kStale,             // challenge, then close 4401 "attest_failed: ..." after session.attest
  kWrongFirstFrame,   // sends `session.registered` where the challenge belongs
  kMissingBearer,     // registers with an empty bearer
  kSilent,            // sends nothing after the upgrade
};

struct Options {
  uint16_t port = 0;  // 0: any free port
  std::string bind = "127.0.0.1";
  // Tickets the host accepts, each once. Empty: any non-empty ticket, once.
  std::vector<std::string> tickets;
  // Called with one short line per websocket message and connection event.
  std::function<void(const std::string&)> on_line;
};

// Predicates for the Wait* calls.
std::function<bool(const Frame&)> TypeIs(std::string type);
std::function<bool(const Request&)> PathIs(std::string path);

class TestHost {
 public:
  static base::Result<std::unique_ptr<TestHost>> Start(Options options = {});
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  uint16_t Port() const;
  std::string URL() const;  // "http://127.0.0.1:PORT": what corund's --host takes

  // REST routes (see the top of this file).
  void Route(std::string method, std::string pattern, Handler handler);
  void Script(std::string method, std::string pattern, Response response);
  // The chat routes every agent run uses: its reply (answered with status
  // and the message id) and the typing indicator on and off.
  void ScriptAgentReplies(int status = 201, const std::string& message_id = "m");

  // Queue how the next attestations go, one entry per connection.
  void ScriptAttest(std::vector<Attest> steps);
  // Answer the next `n` websocket upgrades with an HTTP status (no upgrade).
  void RefuseUpgrades(int n, int status = 503);
  // Makes a ticket stale (as if it had expired).
  void ExpireTicket(const std::string& ticket);

  // Snapshots of what was recorded so far.
  std::vector<Frame> Frames() const;
  std::vector<Connection> Connections() const;
  std::vector<Request> Requests() const;  // REST only

  // Waits for a recorded item (already recorded ones count) matching pred.
  std::optional<Frame> WaitFrame(const std::function<bool(const Frame&)>& pred, Duration timeout) const;
  std::optional<Connection> WaitConnection(const std::function<bool(const Connection&)>& pred,
                                           Duration timeout) const;
  std::optional<Request> WaitRequest(const std::function<bool(const Request&)>& pred, Duration timeout) const;
  // Waits until `conn` (0: the newest) has ended; its record.
  std::optional<Connection> WaitClosed(int conn, Duration timeout) const;

  // Injection; `conn` 0 means the newest open connection. False when there
  // is no such open connection. Bytes that are not UTF-8 go as a binary
  // message, everything else as text.
  bool SendRaw(std::string bytes, int conn = 0);
  bool SendFrame(const std::string& type, const Json& payload, int conn = 0);
  bool SendDeviceEvent(const std::string& event, const Json& data, int conn = 0);
  // A websocket close with this code and reason.
  bool Close(int code, const std::string& reason, int conn = 0);
  // Stops reading the connection, with TCP left open: the message being
  // read is the last one taken, and pings go unanswered from then on.
  bool StopReading(int conn = 0);
  // Drops the TCP connection without a close frame.
  bool Drop(int conn = 0);
  // Closes every kept-alive REST connection that is waiting for its next
  // request, as a server ending idle connections does. The number closed.
  int CloseIdleRestConnections();

  // Wire forms, for tests that build their own messages.
  static std::string EncodeFrame(const std::string& type, const Json& payload);
  // The MessagePack short form of a run token (0x01, tag 0x01, map).
  static std::string MsgpackRunToken(const std::string& task_id, const std::string& delta, int64_t index);

  struct Impl;

 private:
  explicit TestHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testhost
