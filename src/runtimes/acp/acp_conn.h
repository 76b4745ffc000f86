// The daemon's end of the Agent Client Protocol link with one agent
// process: JSON-RPC 2.0, one JSON object per line, written to the agent's
// standard input and read from its standard output. The daemon is the
// client: it sends requests and the cancel notification, matches the
// agent's responses to its requests by id, and hands the agent's
// notifications and requests to two handlers its owner installs. Nothing
// here knows ACP method names.
//
// Lines are untrusted: a line that does not parse, lacks "jsonrpc" or is
// longer than the line reader's cap is skipped and the link carries on.
//
// Threads: one reader task (ReadLoop) handles notifications in arrival
// order; each request of the agent is answered on a task of its own, so a
// permission question that waits for a person stalls nothing else. Those
// tasks belong to the connection: it joins them before it goes. The
// connection is shared (shared_ptr) by its reader and its owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task_group.h"

namespace runtimes {

// A JSON-RPC error object; carried inside a base::Error (see AsError) so
// callers can test its code.
struct ACPRPCError {
  int64_t Code = 0;
  std::string Message;
  std::string Data;  // the raw "data" JSON; empty when absent

  // Message, then ": " and the data's text (a string, or an object's
  // "message" or "details") when there is one.
  std::string Text() const;
  base::Error AsError() const;
  base::json::Value ToJSON() const;
};

// The error object inside err, or null.
const ACPRPCError* AsACPRPCError(const base::Error& err);

// "acp: agent closed the connection"
const base::Error& ErrACPConnectionClosed();

// Whether KELVANE_ACP_TRACE is exactly "1" (read once).
bool ACPTraceEnabled();

class ACPConn {
 public:
  // What a request handler answers: a result (null becomes {}) or an error.
  struct Answer {
    base::json::Value result;
    std::optional<ACPRPCError> error;
  };
  using NotifyHandler = std::function<void(const std::string& method, const base::json::Value& params)>;
  using RequestHandler = std::function<Answer(const std::string& method, const base::json::Value& params)>;
  // Writes one whole line; called under the write lock.
  using LineWriter = std::function<base::Error(std::string_view line)>;

  explicit ACPConn(LineWriter writer);

  // Installed by the owner before the first request is sent.
  void SetHandlers(NotifyHandler on_notify, RequestHandler on_request);

  // Reads lines from fd until end of input or a read error, then CloseAll.
  // Whatever escapes a line's handling ends the loop too: the waiting calls
  // then fail with that failure instead of the closed link.
  void ReadLoop(int fd);
  // One incoming line (the reader calls it; so do tests and the fuzzer).
  void Dispatch(std::string_view line);

  // Sends a request and waits for its response or the end of ctx; the
  // response's raw result.
  base::Result<base::json::Value> Call(const base::Context& ctx, const std::string& method,
                                       base::json::Value params);
  // Encodes msg as one line and writes it.
  base::Error Write(const base::json::Value& msg);
  // Answers one request of the agent; a write error is ignored.
  void Respond(const base::json::Value& id, const Answer& answer);
  // Marks the link closed and fails every waiting call, with why or else
  // ErrACPConnectionClosed().
  void CloseAll(const base::Error& why = {});

  const base::Signal& Done() const { return done_; }
  bool Closed() const;

  // Request tasks still running (tests wait for them).
  int RequestsInFlight() const { return in_flight_.load(); }
  // Waits at most limit for the request tasks to end; true when none runs.
  bool WaitRequests(std::chrono::nanoseconds limit);
  // When the reader last handled a notification (the epoch before the first).
  std::chrono::steady_clock::time_point LastNotification() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_notify_.load()));
  }

 private:
  struct Reply {
    std::mutex mu;
    std::condition_variable cv;
    bool delivered = false;
    base::Result<base::json::Value> value{base::json::Value()};
  };

  void Deliver(const std::string& id, base::Result<base::json::Value> value);

  LineWriter writer_;
  std::mutex wmu_;

  mutable std::mutex mu_;
  int64_t next_id_ = 0;
  std::map<std::string, std::shared_ptr<Reply>> pending_;
  bool closed_ = false;

  NotifyHandler on_notify_;
  RequestHandler on_request_;
  base::Signal done_;
  std::atomic<int> in_flight_{0};
  std::atomic<std::chrono::steady_clock::rep> last_notify_{0};
  // The agent's requests being answered; last, so that they are joined
  // before anything they use goes.
  base::TaskGroup requests_;
};

// A line cut for the trace: its first 2,048 bytes and "…" when longer.
std::string ACPTraceText(std::string_view line);

}  // namespace runtimes
