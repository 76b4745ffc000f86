/*
 * Runs one JSON-RPC link over lines. Call registers a Reply under a fresh numeric id in pending_,
 * writes the request, then blocks on the Reply's condition variable until Deliver, CloseAll or the
 * end of the context wakes it. ReadLoop passes each line to Dispatch, which parses it into an
 * Envelope and sorts it three ways. A message with both a method and an id is the agent's request
 * and is answered on a task in requests_. A message with only a method is a notification and goes
 * to the notify handler on the reader thread. A message with only an id is a response and goes to
 * Deliver, keyed by the id's JSON text. When the reader stops, CloseAll marks the link closed, so
 * later Calls fail at once, and wakes every pending call with the failure.
 */
#include "runtimes/acp/acp_conn.h"

#include <cstdlib>

#include "base/format.h"
#include "runtimes/claude_proc.h"
#include "runtimes/log.h"

namespace runtimes {

namespace {

using Value = base::json::Value;

// Null when the key is absent or the member is not a string; the pointer refers into obj and lives
// only as long as obj does.
const std::string* StringMember(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Nothing is formatted when tracing is off; the line is cut to ACPTraceText's cap before it is
// logged.
void Trace(std::string_view direction, std::string_view line) {
  if (!ACPTraceEnabled()) return;
  LogLine(base::Sprintf("acp %s %s", std::string(direction), ACPTraceText(line)));
}

// The parts of an incoming line; false when the line is not a JSON-RPC
// message (not JSON, not an object, no "jsonrpc", a member of the wrong type).
struct Envelope {
  const Value* id = nullptr;  // present and not null
  // Empty both when the method is absent and when it is null, so an empty method string counts as
  // no method at all.
  std::string method;
  // Points into the parsed value; params may be any JSON kind, unlike method.
  const Value* params = nullptr;
  const Value* result = nullptr;
  std::optional<ACPRPCError> error;
};

// Walks every member once and ignores unknown keys. A null id or null error counts as absent, so
// {"jsonrpc":"2.0","id":null} yields an envelope with no parts, which Dispatch drops. Only a
// wrong-typed method, error, code or message rejects the line; params and result may be any kind.
bool ReadEnvelope(const Value& v, Envelope& env) {
  if (!v.is_object()) return false;
  const std::string* version = StringMember(v, "jsonrpc");
  // An empty version string rejects the line the same as a missing one; the value is not otherwise
  // checked.
  if (!version || version->empty()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Value& member = *it;
    if (key == "id") {
      if (!member.is_null()) env.id = &member;
    } else if (key == "method") {
      if (member.is_string()) env.method = member.get<std::string>();
      else if (!member.is_null()) return false;
    } else if (key == "params") {
      env.params = &member;
    } else if (key == "result") {
      env.result = &member;
    } else if (key == "error") {
      if (member.is_null()) continue;
      if (!member.is_object()) return false;
      ACPRPCError e;
      if (auto c = member.find("code"); c != member.end() && !c->is_null()) {
        if (!c->is_number_integer()) return false;
        e.Code = c->get<int64_t>();
      }
      if (auto m = member.find("message"); m != member.end() && !m->is_null()) {
        if (!m->is_string()) return false;
        e.Message = m->get<std::string>();
      }
      // Data keeps the dump even of a null data member; Text and ToJSON treat the dumped "null" as
      // no data.
      if (auto d = member.find("data"); d != member.end()) e.Data = base::json::Dump(*d);
      env.error = std::move(e);
    }
  }
  return true;
}

}  // namespace

// Tries, in order, the data as a non-empty string, then the object's "message", then its
// "details"; anything else, including data that fails to parse or nests too deep, yields Message
// alone. Example: Message "bad" with Data {"details":"x"} gives "bad: x".
std::string ACPRPCError::Text() const {
  if (Data.empty() || Data == "null") return Message;
  if (base::json::NestsDeeperThan(Data, base::json::kMaxDepth)) return Message;
  // Parses without exceptions: bad text becomes a discarded value, which is neither string nor
  // object, so the checks below fall through to Message.
  Value data = Value::parse(Data, nullptr, false);
  if (data.is_string()) {
    const auto& s = data.get_ref<const std::string&>();
    if (!s.empty()) return Message + ": " + s;
  }
  if (data.is_object()) {
    for (const char* key : {"message", "details"}) {
      const std::string* s = StringMember(data, key);
      if (s && !s->empty()) return Message + ": " + *s;
    }
  }
  return Message;
}

// The error carries this object as its value, which is how AsACPRPCError recovers the code.
base::Error ACPRPCError::AsError() const { return base::Error::WithValue(Text(), *this); }

Value ACPRPCError::ToJSON() const {
  Value v = {{"code", Code}, {"message", Message}};
  // Data that nests too deep or fails to parse is left out, so the object always has code and
  // message and carries data only when it is well formed.
  if (!Data.empty() && !base::json::NestsDeeperThan(Data, base::json::kMaxDepth)) {
    Value data = Value::parse(Data, nullptr, false);
    if (!data.is_discarded()) v["data"] = std::move(data);
  }
  return v;
}

const ACPRPCError* AsACPRPCError(const base::Error& err) { return err.As<ACPRPCError>(); }

const base::Error& ErrACPConnectionClosed() {
  // Built once on first use and shared by every caller.
  static const base::Error err = base::Error::New("acp: agent closed the connection");
  return err;
}

bool ACPTraceEnabled() {
  // Read on the first call only; later changes to the environment have no effect.
  static const bool on = [] {
    const char* v = std::getenv("KELVANE_ACP_TRACE");
    return v && std::string_view(v) == "1";
  }();
  return on;
}

std::string ACPTraceText(std::string_view line) {
  constexpr size_t kMax = 2048;
  // The cap counts bytes, so a multibyte character may be split before the "…".
  if (line.size() <= kMax) return std::string(line);
  return std::string(line.substr(0, kMax)) + "…";
}

ACPConn::ACPConn(LineWriter writer) : writer_(std::move(writer)) {}

// Not locked: the reader and the request tasks read these handlers, so this must run before lines
// arrive.
void ACPConn::SetHandlers(NotifyHandler on_notify, RequestHandler on_request) {
  on_notify_ = std::move(on_notify);
  on_request_ = std::move(on_request);
}

void ACPConn::ReadLoop(int fd) {
  // The reader's boundary: whatever escapes the handling of a line (a
  // notification handler that throws) ends the link, and each waiting call
  // gets it as its error, so the run ends failed and the daemon goes on.
  base::Error failure;
  try {
    ClaudeLineReader reader(fd);
    for (;;) {
      auto line = reader.Next();
      // Empty lines are skipped; a line that comes with an error is still dispatched before the
      // loop ends.
      if (line.has_line && !line.text.empty()) Dispatch(line.text);
      if (line.err) break;
    }
  } catch (const std::exception& e) {
    failure = base::Errorf("acp: the reader of the agent's output failed: %s", e.what());
  } catch (...) {
    failure = base::Error::New("acp: the reader of the agent's output failed");
  }
  if (failure) LogLine(failure.Message());
  // Runs on every exit; an empty failure makes the waiting calls see ErrACPConnectionClosed.
  CloseAll(failure);
}

void ACPConn::Dispatch(std::string_view line) {
  Trace("<-", line);
  // An agent's line is outside input: too deep a nesting is dropped before
  // anything walks it recursively.
  if (base::json::NestsDeeperThan(line, base::json::kMaxDepth)) return;
  Value v = Value::parse(line.begin(), line.end(), nullptr, false);
  if (v.is_discarded()) return;
  Envelope env;
  if (!ReadEnvelope(v, env)) return;
  // A null params value for notifications that have none; it is static because the handler
  // receives a reference.
  static const Value kNoParams;

  // A method with a non-null id is the agent's request; id and params are copied because the task
  // outlives v.
  if (!env.method.empty() && env.id) {
    Value id = *env.id;
    Value params = env.params ? *env.params : Value();
    // Counted before Spawn so that RequestsInFlight covers a task from the moment it is queued.
    ++in_flight_;
    // The task belongs to the connection, which joins it before it goes.
    const bool started =
        requests_.Spawn("acp-request", [this, id, method = env.method, params = std::move(params)] {
          Answer answer;
          // Every outcome, including a handler that throws, ends in exactly one response with this
          // id; -32601 and -32603 are JSON-RPC's method-not-found and internal-error codes.
          try {
            if (on_request_) answer = on_request_(method, params);
            else answer.error = ACPRPCError{-32601, "method not found", ""};
          } catch (const std::exception& e) {
            answer = Answer{Value(), ACPRPCError{-32603, std::string("internal error: ") + e.what(), ""}};
          } catch (...) {
            answer = Answer{Value(), ACPRPCError{-32603, "internal error", ""}};
          }
          Respond(id, answer);
          --in_flight_;
        });
    // When the group refuses the task, the agent still gets an answer and the count is undone
    // here.
    if (!started) {
      Respond(id, Answer{Value(), ACPRPCError{-32603, "internal error: the request cannot be answered now", ""}});
      --in_flight_;
    }
    return;
  }
  if (!env.method.empty()) {
    if (on_notify_) on_notify_(env.method, env.params ? *env.params : kNoParams);
    // Stamped after the handler returns, as steady_clock ticks since its epoch.
    last_notify_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    return;
  }
  // A message with an id and no method is a response. The key is the id's JSON text, so the number
  // 7 matches the key "7" that Call stored, while the string id "7" dumps with quotes and matches
  // nothing.
  if (env.id) {
    if (env.error) Deliver(base::json::Dump(*env.id), env.error->AsError());
    else Deliver(base::json::Dump(*env.id), env.result ? *env.result : Value());
  }
}

// Takes the Reply out of pending_ under mu_, then fills it under its own lock, so a second
// response with the same id finds nothing and is dropped.
void ACPConn::Deliver(const std::string& id, base::Result<Value> value) {
  std::shared_ptr<Reply> reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // never sent, already answered or abandoned
    reply = std::move(it->second);
    pending_.erase(it);
  }
  std::lock_guard<std::mutex> lock(reply->mu);
  reply->value = std::move(value);
  reply->delivered = true;
  reply->cv.notify_all();
}

// The Reply is registered before the write, so a response that arrives at once still finds it; ids
// start at 1 and are never reused.
base::Result<Value> ACPConn::Call(const base::Context& ctx, const std::string& method, Value params) {
  auto reply = std::make_shared<Reply>();
  int64_t id;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrACPConnectionClosed();
    id = ++next_id_;
    key = std::to_string(id);
    pending_[key] = reply;
  }
  Value msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  // On a failed write the entry is removed at once, since no response can come.
  if (base::Error err = Write(msg)) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(key);
    // An agent whose input cannot be written has gone: callers see the
    // closed connection, with the write's own failure in the text.
    return base::Error::Wrapping(base::Errorf("acp: send %s: %w", method, err).Message(),
                                 {err, ErrACPConnectionClosed()});
  }
  // Wakes the waiter when ctx ends; the callback holds the shared Reply, so the Reply stays valid
  // even if the callback fires late.
  uint64_t reg = ctx.OnDone([reply] {
    std::lock_guard<std::mutex> lock(reply->mu);
    reply->cv.notify_all();
  });
  bool got;
  {
    std::unique_lock<std::mutex> lock(reply->mu);
    // The predicate is checked under reply->mu, so a delivery made just before the wait is not
    // missed.
    reply->cv.wait(lock, [&] { return reply->delivered || ctx.IsDone(); });
    got = reply->delivered;
  }
  ctx.RemoveOnDone(reg);
  if (!got) {
    {
      // Removing the entry keeps a late response from being delivered, unless Deliver has already
      // taken it.
      std::lock_guard<std::mutex> lock(mu_);
      pending_.erase(key);
    }
    // The reply may have come between the wait and the removal.
    std::lock_guard<std::mutex> lock(reply->mu);
    if (!reply->delivered) return ctx.Err();
  }
  std::lock_guard<std::mutex> lock(reply->mu);
  return std::move(reply->value);
}

base::Error ACPConn::Write(const Value& msg) {
  // The newline is added after tracing, so the trace shows the bare message; wmu_ keeps lines
  // written by callers and by request tasks from interleaving.
  std::string line = base::json::Dump(msg);
  Trace("->", line);
  line += '\n';
  std::lock_guard<std::mutex> lock(wmu_);
  return writer_(line);
}

void ACPConn::Respond(const Value& id, const Answer& answer) {
  Value msg = {{"jsonrpc", "2.0"}, {"id", id}};
  // A null result is sent as {}, so the agent never receives a response whose result is null.
  if (answer.error) msg["error"] = answer.error->ToJSON();
  else msg["result"] = answer.result.is_null() ? Value::object() : answer.result;
  // A failed write means the agent is gone or going; its reader sees the
  // end and the run ends there.
  Write(msg).IgnoreError();
}

bool ACPConn::WaitRequests(std::chrono::nanoseconds limit) { return requests_.Join(limit); }

// Swaps pending_ out under mu_ and wakes each Reply outside that lock, so mu_ and a Reply's mu are
// never held together. Once closed_ is set, Call refuses new requests, so no call is left waiting.
void ACPConn::CloseAll(const base::Error& why) {
  std::map<std::string, std::shared_ptr<Reply>> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    taken.swap(pending_);
  }
  for (auto& [id, reply] : taken) {
    std::lock_guard<std::mutex> lock(reply->mu);
    reply->value = why ? why : ErrACPConnectionClosed();
    reply->delivered = true;
    reply->cv.notify_all();
  }
  // Raised last, after every waiter has its error.
  done_.Raise();
}

bool ACPConn::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace runtimes
