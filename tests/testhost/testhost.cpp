/*
 * Runs a loopback HTTP and WebSocket host for tests, with all socket work on one io_context
 * thread. DoAccept gives each TCP connection an HttpSession, which sends plain requests through
 * HandleRest to the newest matching route and hands upgrade requests to OnUpgrade. OnUpgrade
 * either refuses with an HTTP status or starts a WsSession, which sends a challenge, checks an
 * Ed25519 attestation and registers a session. Requests, upgrades and incoming frames are recorded
 * under Impl::mu with one shared sequence counter, and cv wakes the Wait* methods. Test-thread
 * controls such as SendRaw, Close and Drop post their work onto the io thread, so session state is
 * only touched there.
 */
#include "testhost/testhost.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "base/time.h"
#include "base/utf8.h"
#include "testhost/wire.h"

namespace testhost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Lookups must use a lowercase name because ToRequest lowercases every header name; an absent
// header and an empty one both give "".
std::string Request::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// Only status and body are set; the content type and headers keep Response's defaults.
Response Response::Json(int status, const testhost::Json& body) {
  Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// With drop set, HttpSession closes the socket without writing any answer.
Response Response::Drop() {
  Response r;
  r.drop = true;
  return r;
}

Response Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

std::function<bool(const Frame&)> TypeIs(std::string type) {
  return [type = std::move(type)](const Frame& f) { return f.type == type; };
}

// Compares Request::path, not target, so the query part of the target plays no role.
std::function<bool(const Request&)> PathIs(std::string path) {
  return [path = std::move(path)](const Request& r) { return r.path == path; };
}

namespace {

// segments is the pattern split on '/'. A "{name}" segment captures the request segment at that
// position. rest means a trailing "*" was removed, so extra request segments are allowed and not
// captured.
struct RouteEntry {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  bool rest = false;  // pattern ends in "*"
  Handler handler;
};

// Empty segments are dropped, so "" and "/" give no segments. For "/a//b/": the empty runs at 0, 3
// and 6 are skipped, and "a" and "b" are pushed. The `<=` bound lets the text after the last slash
// be taken.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// For a route with rest, the request may have more segments, and the extra ones are ignored. "{}"
// is too short to be a placeholder, so it only matches literally. params is assigned only on
// success, so a route that fails part-way leaves no partial captures. Example:
// "/api/chat/projects/{server}" against "/api/chat/projects/p1" gives server=p1.
bool MatchRoute(const RouteEntry& r, const std::vector<std::string>& segs, std::map<std::string, std::string>& params) {
  if (r.rest ? segs.size() < r.segments.size() : segs.size() != r.segments.size()) return false;
  std::map<std::string, std::string> got;
  for (size_t i = 0; i < r.segments.size(); i++) {
    const std::string& p = r.segments[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      got[p.substr(1, p.size() - 2)] = segs[i];
    } else if (p != segs[i]) {
      return false;
    }
  }
  params = std::move(got);
  return true;
}

// Takes a raw 32-byte public key and a 64-byte signature. Ed25519 needs the one-shot
// EVP_DigestVerify with no digest. The context and the key are freed on every path after the key
// is created.
bool VerifyEd25519(const std::string& pub, const std::string& sig, const std::string& msg) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Two hex characters per byte, so RandomHex(16) is 32 characters long.
std::string RandomHex(size_t bytes) { return base::HexEncode(base::RandomBytes(bytes)); }

// Counts bytes, not characters: the first max bytes are kept and an ellipsis is added. Used to
// keep logged payloads short.
std::string Shorten(std::string s, size_t max) {
  if (s.size() > max) s = s.substr(0, max) + "…";
  return s;
}

class WsSession;

}  // namespace

// mu guards every field declared after it, and cv is notified after each recorded change so Wait*
// callers can recheck.
struct TestHost::Impl {
  Options opt;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // One counter shared by upgrades, REST requests and frames, so their seq values order them
  // against each other.
  int64_t seq = 0;
  std::vector<Frame> frames;
  std::vector<Connection> conns;  // conns[id - 1]
  std::vector<Request> requests;
  std::vector<RouteEntry> routes;
  std::deque<Attest> attest_steps;
  // Count of upcoming upgrades to refuse. Each refused upgrade decrements it, and RefuseUpgrades
  // overwrites it.
  int refuse_upgrades = 0;
  int refuse_status = 503;
  // When empty, any ticket that is not spent passes. Otherwise a ticket must also be in this set.
  std::set<std::string> allowed_tickets;
  std::set<std::string> spent_tickets;
  // Every bearer issued for a session id. Reconnecting with session_id and bearer is checked
  // against this, and each new bearer is added without removing old ones.
  std::map<std::string, std::set<std::string>> session_bearers;
  // Only sessions still open. The map is ordered, so rbegin() is the highest id, which Find(0)
  // uses.
  std::map<int, std::shared_ptr<WsSession>> live;
  // Numbers TCP connections from 1. This is separate from the WebSocket conn ids in conns.
  int tcp_accepted = 0;
  // REST connections waiting for their next request: how to close each.
  std::map<int, std::function<void()>> idle_rest;

  // Callers release mu before logging, so on_line may call back into TestHost.
  void Line(const std::string& line) {
    if (opt.on_line) opt.on_line(line);
  }

  void DoAccept();
  void OnUpgrade(beast::tcp_stream stream, http::request<http::string_body> req);
  Response HandleRest(Request& req);
  std::shared_ptr<WsSession> Find(int conn);

  // Called by sessions (io thread).
  void RecordFrame(int conn, std::string raw, Frame* out);
  void Ended(int conn, int code, const std::string& reason);
  // Checks the credentials of a connection; issues a session when they pass.
  bool Register(int conn, std::string& session_id, std::string& bearer);
};

namespace {

// If a header name repeats, only its last value is kept. seq is left for HandleRest or OnUpgrade
// to assign under the lock.
Request ToRequest(const http::request<http::string_body>& req) {
  Request r;
  r.at = std::chrono::steady_clock::now();
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  SplitTarget(r.target, r.path, r.query);
  for (const auto& h : req) {
    std::string name(h.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    r.headers[name] = std::string(h.value());
  }
  r.body = req.body();
  return r;
}

// resp.headers are set after the content type, so a script can override it. prepare_payload then
// sets Content-Length from the body, which stays empty for bodyless statuses.
http::response<http::string_body> ToHttp(const Response& resp, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(resp.status), version};
  out.set(http::field::server, "testhost");
  out.set(http::field::content_type, resp.content_type);
  for (const auto& [k, v] : resp.headers) out.set(k, v);
  out.keep_alive(keep_alive);
  // A 1xx, 204 or 304 answer has no body on the wire; a script that gives
  // one anyway must not take the host down.
  const bool bodyless = resp.status < 200 || resp.status == 204 || resp.status == 304;
  if (!bodyless) out.body() = resp.body;
  out.prepare_payload();
  return out;
}

// One WebSocket connection. Beast allows one write in flight, so out_ queues text and close frames
// and DoWrite sends them one at a time. Every member is used only on the io thread.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(TestHost::Impl* host, int id, beast::tcp_stream stream) : host_(host), id_(id), ws_(std::move(stream)) {}

  // expires_never clears the 120 s HTTP timeout that HttpSession set on the stream, so only the
  // WebSocket server timeouts apply. Messages may be up to 64 << 20 = 67,108,864 bytes.
  void Start(http::request<http::string_body> req, Attest step) {
    step_ = step;
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(64 << 20);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  // io thread only.
  void SendText(std::string bytes) {
    // After a close is queued, nothing more is sent. Before the handshake ends, frames only queue
    // up, and OnAccept flushes them.
    if (closing_) return;
    out_.push_back({false, std::move(bytes), 0, {}});
    if (accepted_ && !writing_) DoWrite();
  }
  // Storing close_code_ makes OnRead report this code and reason instead of whatever error ends
  // the read.
  void SendClose(int code, std::string reason) {
    if (closing_) return;
    closing_ = true;
    close_code_ = code;
    close_reason_ = reason;
    out_.push_back({true, {}, code, std::move(reason)});
    if (accepted_ && !writing_) DoWrite();
  }
  // The read in flight completes; none follows, so pings stay unanswered.
  void StopReading() { reading_stopped_ = true; }
  // Closes the socket with no close handshake. The pending read then fails, and Ended gets -1 with
  // the error text.
  void Drop() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  bool reading_stopped_ = false;
  struct Out {
    bool close;
    std::string data;
    int code;
    std::string reason;
  };

  void OnAccept(beast::error_code ec) {
    if (ec) {
      // A failed handshake still ends the record, with code -1.
      host_->Ended(id_, -1, ec.message());
      return;
    }
    // Anything injected while the handshake ran goes out after the host's
    // own first frame.
    accepted_ = true;
    std::deque<Out> early;
    early.swap(out_);
    // kAccept, kStale and kMissingBearer send a 32-byte challenge (64 hex characters) and wait for
    // an attestation. kWrongFirstFrame sends a registration with no challenge. kSilent sends
    // nothing.
    switch (step_) {
      case Attest::kAccept:
      case Attest::kStale:
      case Attest::kMissingBearer:
        challenge_ = base::RandomBytes(32);
        awaiting_attest_ = true;
        Send("session.challenge", {{"challenge", base::HexEncode(challenge_)}});
        break;
      case Attest::kWrongFirstFrame:
        Send("session.registered", {{"sessionId", "unexpected"}, {"bearer", "unexpected"}});
        break;
      case Attest::kSilent:
        break;
    }
    for (auto& o : early) out_.push_back(std::move(o));
    // writing_ can only be false here, because DoWrite never runs before accepted_ is set.
    if (!writing_ && !out_.empty()) DoWrite();
    DoRead();
  }

  void Send(const std::string& type, const Json& payload) {
    host_->Line(base::Sprintf("conn %d -> %s", id_, type));
    SendText(TestHost::EncodeFrame(type, payload));
  }

  void DoRead() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  // Close code priority: the host's own close, then the peer's close frame, and otherwise -1 with
  // the error message.
  void OnRead(beast::error_code ec) {
    if (ec) {
      int code = -1;
      std::string reason;
      if (close_code_) {
        code = *close_code_;
        reason = close_reason_;
      } else if (ec == websocket::error::closed) {
        code = ws_.reason().code;
        reason = std::string(ws_.reason().reason.c_str());
      } else {
        reason = ec.message();
      }
      host_->Ended(id_, code, reason);
      return;
    }
    std::string msg = beast::buffers_to_string(buf_.data());
    // The flat_buffer is reused, so it is emptied before the next read.
    buf_.consume(buf_.size());
    Frame f;
    host_->RecordFrame(id_, std::move(msg), &f);
    // Only the first session.attest after a challenge is acted on. Later ones, or ones with no
    // challenge, are only recorded.
    if (awaiting_attest_ && f.type == "session.attest") {
      awaiting_attest_ = false;
      OnAttest(f.payload);
    }
    if (!reading_stopped_) DoRead();
  }

  // Missing or non-string fields become "", so they fail the hex decode or the key-size check. The
  // signature covers the raw challenge bytes, not their hex. The signature is checked before the
  // kStale step and before Register, so kStale refuses a valid signature without spending the
  // ticket.
  void OnAttest(const Json& p) {
    auto field = [&](const char* k) { return p.is_object() && p.contains(k) && p[k].is_string() ? p[k].get<std::string>() : std::string(); };
    auto pub = base::HexDecode(field("publicKey"));
    auto sig = base::HexDecode(field("signature"));
    if (!pub.ok() || !sig.ok() || !VerifyEd25519(*pub, *sig, challenge_)) {
      host_->Line(base::Sprintf("conn %d attestation refused: bad signature", id_));
      SendClose(4401, "attest_failed: signature does not verify");
      return;
    }
    if (step_ == Attest::kStale) {
      SendClose(4401, "attest_failed: ticket expired or consumed");
      return;
    }
    std::string session_id, bearer;
    if (!host_->Register(id_, session_id, bearer)) {
      SendClose(4401, "attest_failed: ticket expired or consumed");
      return;
    }
    // Register has already stored this bearer. Only the frame sent back leaves it empty.
    if (step_ == Attest::kMissingBearer) bearer.clear();
    Send("session.registered", {{"sessionId", session_id}, {"bearer", bearer}});
  }

  // Each completion pops the item just sent and starts the next one. A write error clears the
  // whole queue, so nothing more is sent. The handler holds self, which keeps the session alive
  // while a write is pending.
  void DoWrite() {
    if (out_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Out& o = out_.front();
    auto done = [self = shared_from_this()](beast::error_code ec, size_t = 0) {
      self->out_.pop_front();
      if (ec) {
        self->out_.clear();
        self->writing_ = false;
        return;
      }
      self->DoWrite();
    };
    if (o.close) {
      websocket::close_reason cr(static_cast<websocket::close_code>(o.code), o.reason);
      ws_.async_close(cr, [done](beast::error_code ec) { done(ec); });
    } else {
      // Text frames must hold UTF-8; other bytes (the MessagePack form) go
      // as a binary message, as a conforming host sends them.
      ws_.text(base::ValidUtf8(o.data));
      ws_.async_write(asio::buffer(o.data), done);
    }
  }

  TestHost::Impl* host_;
  int id_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<Out> out_;
  bool writing_ = false;
  bool accepted_ = false;
  bool closing_ = false;
  std::optional<int> close_code_;
  std::string close_reason_;
  Attest step_ = Attest::kAccept;
  std::string challenge_;
  bool awaiting_attest_ = false;
};

// One per TCP connection. It reads requests in a loop while keep-alive holds, and gives its stream
// away on a WebSocket upgrade.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(TestHost::Impl* host, tcp::socket sock, int tcp) : host_(host), stream_(std::move(sock)), tcp_(tcp) {}

  // A fresh parser is used for each request because a Beast parser reads one message. The body is
  // limited to 16 MiB, and the 120 s expiry covers the whole read.
  void DoRead() {
    parser_.emplace();
    parser_->body_limit(16 << 20);
    stream_.expires_after(std::chrono::seconds(120));
    {
      // Until the first byte of the next request, the connection counts as
      // idle and may be closed by CloseIdleRestConnections.
      std::lock_guard<std::mutex> lock(host_->mu);
      // The closer holds a weak_ptr so that an entry in idle_rest does not keep an ended session
      // alive.
      host_->idle_rest[tcp_] = [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          beast::error_code ignored;
          self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
          self->stream_.socket().close(ignored);
        }
      };
    }
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

 private:
  void OnHeader(beast::error_code ec) {
    {
      std::lock_guard<std::mutex> lock(host_->mu);
      // Erased before ec is checked, so a failed read leaves no closer behind.
      host_->idle_rest.erase(tcp_);
    }
    if (ec) return;
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return;
    auto req = parser_->release();
    if (websocket::is_upgrade(req)) {
      // The stream moves into a WsSession. This HttpSession does nothing more and goes away when
      // its last handler releases it.
      host_->OnUpgrade(std::move(stream_), std::move(req));
      return;
    }
    Request r = ToRequest(req);
    r.tcp = tcp_;
    Response resp = host_->HandleRest(r);
    if (resp.drop) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.socket().close(ignored);
      return;
    }
    // The response lives in a shared_ptr held by the handler, because async_write needs it until
    // the write completes.
    auto out = std::make_shared<http::response<http::string_body>>(ToHttp(resp, req.version(), req.keep_alive()));
    http::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, size_t) {
      // Only the send side is shut down, so the peer sees end of stream. The socket closes when
      // the session is destroyed.
      if (ec || !out->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->DoRead();
    });
  }

  TestHost::Impl* host_;
  beast::tcp_stream stream_;
  int tcp_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// Re-arms after every accept, including failed ones, except operation_aborted. Closing the
// acceptor in the destructor produces that error, which ends the loop.
void TestHost::Impl::DoAccept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
    } else {
      int tcp_id = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        tcp_id = ++tcp_accepted;
      }
      std::make_shared<HttpSession>(this, std::move(sock), tcp_id)->DoRead();
    }
    DoAccept();
  });
}

// Ids follow upgrade order (1, 2, 3, ...) and include refused upgrades. A wrong path gives 404
// first and uses up neither the refusal count nor an attest step. Otherwise a pending refusal is
// used, then the next queued attest step, with kAccept as the default.
void TestHost::Impl::OnUpgrade(beast::tcp_stream stream, http::request<http::string_body> req) {
  Connection c;
  Attest step = Attest::kAccept;
  int refuse = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    c.id = static_cast<int>(conns.size()) + 1;
    c.upgrade = ToRequest(req);
    c.upgrade.seq = ++seq;
    if (c.upgrade.path != kConnectPath) {
      refuse = 404;
    } else if (refuse_upgrades > 0) {
      refuse_upgrades--;
      refuse = refuse_status;
    } else if (!attest_steps.empty()) {
      step = attest_steps.front();
      attest_steps.pop_front();
    }
    c.refused = refuse != 0;
    if (c.refused) c.close_code = -1;
    conns.push_back(c);
  }
  cv.notify_all();
  const auto& q = c.upgrade.query;
  // Used only in the log lines. It shows which credentials the query carried.
  std::string how = q.count("session_id") ? "session_id+bearer" : q.count("ticket") ? "ticket" : "no credentials";
  if (refuse) {
    Line(base::Sprintf("conn %d refused with HTTP %d (%s)", c.id, refuse, how));
    auto out = std::make_shared<http::response<http::string_body>>(
        ToHttp(Response::Json(refuse, {{"error", "refused by test host"}}), req.version(), false));
    // A refused upgrade gets no WsSession and no live entry. close_code is already -1, so
    // WaitClosed finds it at once.
    auto s = std::make_shared<beast::tcp_stream>(std::move(stream));
    http::async_write(*s, *out, [s, out](beast::error_code, size_t) {
      beast::error_code ignored;
      s->socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
    return;
  }
  Line(base::Sprintf("conn %d open (%s)", c.id, how));
  auto ws = std::make_shared<WsSession>(this, c.id, std::move(stream));
  {
    std::lock_guard<std::mutex> lock(mu);
    live[c.id] = ws;
  }
  ws->Start(std::move(req), step);
}

// session_id with bearer takes precedence when a ticket is also present. Resuming spends nothing
// and issues another bearer. A ticket passes once: it must not be spent and, if Options listed
// tickets, it must be listed. An empty ticket or no credentials always fail.
bool TestHost::Impl::Register(int conn, std::string& session_id, std::string& bearer) {
  std::unique_lock<std::mutex> lock(mu);
  Connection& c = conns[conn - 1];
  const auto& q = c.upgrade.query;
  auto sid = q.find("session_id");
  auto bq = q.find("bearer");
  bool ok = false;
  std::string how;
  if (sid != q.end() && bq != q.end()) {
    auto s = session_bearers.find(sid->second);
    ok = s != session_bearers.end() && s->second.count(bq->second) > 0;
    session_id = sid->second;
    how = "session";
  } else if (auto t = q.find("ticket"); t != q.end() && !t->second.empty()) {
    const std::string& ticket = t->second;
    ok = !spent_tickets.count(ticket) && (allowed_tickets.empty() || allowed_tickets.count(ticket));
    if (ok) spent_tickets.insert(ticket);
    session_id = RandomHex(16);
    how = "ticket";
  }
  if (!ok) {
    lock.unlock();
    Line(base::Sprintf("conn %d attestation refused: stale %s", conn, how.empty() ? "credentials" : how));
    return false;
  }
  // "kvb_" followed by 48 hex characters.
  bearer = "kvb_" + RandomHex(24);
  session_bearers[session_id].insert(bearer);
  c.attested = true;
  c.session_id = session_id;
  c.bearer = bearer;
  lock.unlock();
  cv.notify_all();
  Line(base::Sprintf("conn %d attested: session %s", conn, session_id));
  return true;
}

// Decoding happens before the lock is taken. Undecodable messages are still recorded, with decoded
// false. out hands the frame back so the session can check its type.
void TestHost::Impl::RecordFrame(int conn, std::string raw, Frame* out) {
  Frame f;
  f.conn = conn;
  f.at = std::chrono::steady_clock::now();
  DecodeMessage(raw, f);
  f.raw = std::move(raw);
  {
    std::lock_guard<std::mutex> lock(mu);
    f.seq = ++seq;
    frames.push_back(f);
  }
  cv.notify_all();
  if (!f.decoded) {
    Line(base::Sprintf("conn %d <- undecodable message (%d bytes)", conn, f.raw.size()));
  } else {
    Line(base::Sprintf("conn %d <- %s %s", conn, f.type, Shorten(f.payload.dump(), 140)));
  }
  *out = std::move(f);
}

void TestHost::Impl::Ended(int conn, int code, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mu);
    Connection& c = conns[conn - 1];
    c.close_code = code;
    c.close_reason = reason;
    // Removes the host's reference. The session lives on while its own pending handlers hold it.
    live.erase(conn);
  }
  cv.notify_all();
  Line(base::Sprintf("conn %d closed %d %s", conn, code, reason));
}

std::shared_ptr<WsSession> TestHost::Impl::Find(int conn) {
  std::lock_guard<std::mutex> lock(mu);
  // Conn 0 means the open session with the highest id.
  if (conn == 0) {
    if (live.empty()) return nullptr;
    return live.rbegin()->second;
  }
  auto it = live.find(conn);
  return it == live.end() ? nullptr : it->second;
}

// Matching and recording share one lock, so seq order matches the order in requests. The handler
// runs outside the lock, so it may call TestHost methods, but it runs on the io thread, and every
// other connection waits while it runs. An unmatched method or path gives a JSON 404. Methods
// compare case-sensitively.
Response TestHost::Impl::HandleRest(Request& req) {
  auto segs = SplitPath(req.path);
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu);
    req.seq = ++seq;
    // Newest routes first, so a later Route() replaces an earlier one.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->method == req.method && MatchRoute(*it, segs, req.params)) {
        handler = it->handler;
        break;
      }
    }
    requests.push_back(req);
  }
  cv.notify_all();
  Response resp = handler ? handler(req) : Response::Json(404, {{"error", "not_found"}});
  Line(base::Sprintf("%s %s -> %d", req.method, req.path, resp.status));
  return resp;
}

TestHost::TestHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Each listen step runs only if the previous one succeeded. local_endpoint gives the real port, so
// port 0 in Options picks a free one.
base::Result<std::unique_ptr<TestHost>> TestHost::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  impl->allowed_tickets.insert(impl->opt.tickets.begin(), impl->opt.tickets.end());
  beast::error_code ec;
  auto addr = asio::ip::make_address(impl->opt.bind, ec);
  if (ec) return base::Errorf("testhost: bind address %q: %s", impl->opt.bind, ec.message());
  tcp::endpoint ep(addr, impl->opt.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("testhost: listen on %s:%d: %s", impl->opt.bind, impl->opt.port, ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  std::unique_ptr<TestHost> host(new TestHost(std::move(impl)));
  // The REST calls corund makes on every start; tests may re-script them.
  host->Route("GET", "/api/chat/projects/{server}", [](const Request& r) {
    return Response::Json(200, {{"project", {{"id", r.params.at("server")}, {"name", "Local test project"}}}});
  });
  host->Route("GET", "/api/chat/projects/{server}/channels", [](const Request&) {
    return Response::Json(200, {{"channels", Json::array({{{"id", "ch-general"}, {"name", "general"}}})}});
  });
  Impl* raw = host->impl_.get();
  // Accepting starts before run(), so the io_context has pending work and run() does not return at
  // once.
  raw->DoAccept();
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return host;
}

TestHost::~TestHost() {
  // Closing the acceptor ends the accept loop, and dropping every live session makes their reads
  // fail. Both are done on the io thread, where that state lives.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    for (auto& [id, s] : impl->live) s->Drop();
  });
  // Give the sessions a moment to see their sockets close, then stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Handlers still pending after stop() never run. Clearing live after the join releases the
  // sessions that their own handlers no longer hold.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->live.clear();
}

uint16_t TestHost::Port() const { return impl_->port; }

std::string TestHost::URL() const {
  std::string host = impl_->opt.bind == "0.0.0.0" ? "127.0.0.1" : impl_->opt.bind;
  return base::Sprintf("http://%s:%d", host, impl_->port);
}

void TestHost::Route(std::string method, std::string pattern, Handler handler) {
  RouteEntry r;
  r.method = std::move(method);
  r.segments = SplitPath(pattern);
  if (!r.segments.empty() && r.segments.back() == "*") {
    r.segments.pop_back();
    r.rest = true;
  }
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes.push_back(std::move(r));
}

void TestHost::Script(std::string method, std::string pattern, Response response) {
  // Every match returns the same copy of the response.
  Route(std::move(method), std::move(pattern), [response](const Request&) { return response; });
}

// Three routes for agent messages and typing. Later Route calls for the same paths take
// precedence.
void TestHost::ScriptAgentReplies(int status, const std::string& message_id) {
  Script("POST", "/api/chat/channels/{channel}/messages/agent", Response::Json(status, {{"id", message_id}}));
  Script("POST", "/api/chat/channels/{channel}/typing/agent", Response::Json(200, Json::object()));
  Script("DELETE", "/api/chat/channels/{channel}/typing/agent", Response::Json(200, Json::object()));
}

// Appends to the queue. Each upgrade that passes the path and refusal checks consumes one step.
void TestHost::ScriptAttest(std::vector<Attest> steps) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->attest_steps.insert(impl_->attest_steps.end(), steps.begin(), steps.end());
}

// Overwrites any refusal count still pending instead of adding to it.
void TestHost::RefuseUpgrades(int n, int status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->refuse_upgrades = n;
  impl_->refuse_status = status;
}

// A spent ticket is refused by Register even when it is in allowed_tickets.
void TestHost::ExpireTicket(const std::string& ticket) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->spent_tickets.insert(ticket);
}

// A copy taken under the lock, so later recording does not change it.
std::vector<Frame> TestHost::Frames() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->frames;
}

std::vector<Connection> TestHost::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->conns;
}

std::vector<Request> TestHost::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

namespace {
template <class T, class Pred>
std::optional<T> WaitIn(const TestHost::Impl& impl, const std::vector<T>& items, const Pred& pred, Duration timeout) {
  std::unique_lock<std::mutex> lock(impl.mu);
  std::optional<T> found;
  impl.cv.wait_for(lock, timeout, [&] {
    for (const auto& it : items)
      if (pred(it)) {
        found = it;
        return true;
      }
    return false;
  });
  return found;
}
}  // namespace

std::optional<Frame> TestHost::WaitFrame(const std::function<bool(const Frame&)>& pred, Duration timeout) const {
  return WaitIn(*impl_, impl_->frames, pred, timeout);
}

std::optional<Connection> TestHost::WaitConnection(const std::function<bool(const Connection&)>& pred,
                                                   Duration timeout) const {
  return WaitIn(*impl_, impl_->conns, pred, timeout);
}

std::optional<Request> TestHost::WaitRequest(const std::function<bool(const Request&)>& pred, Duration timeout) const {
  return WaitIn(*impl_, impl_->requests, pred, timeout);
}

std::optional<Connection> TestHost::WaitClosed(int conn, Duration timeout) const {
  int id = conn;
  // Conn 0 means the last connection recorded so far, refused ones included. With none recorded,
  // the id is 0, which matches nothing.
  if (id == 0) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    id = static_cast<int>(impl_->conns.size());
  }
  return WaitConnection([id](const Connection& c) { return c.id == id && c.close_code.has_value(); }, timeout);
}

// Find runs on the caller's thread and the send runs on the io thread. true means queued, not
// delivered. Bytes that are not valid UTF-8 go out as a binary message.
bool TestHost::SendRaw(std::string bytes, int conn) {
  auto s = impl_->Find(conn);
  if (!s) return false;
  asio::post(impl_->ioc, [s, bytes = std::move(bytes)]() mutable { s->SendText(std::move(bytes)); });
  return true;
}

bool TestHost::SendFrame(const std::string& type, const Json& payload, int conn) {
  impl_->Line(base::Sprintf("conn %d -> %s (injected)", conn, type));
  return SendRaw(EncodeFrame(type, payload), conn);
}

bool TestHost::SendDeviceEvent(const std::string& event, const Json& data, int conn) {
  impl_->Line(base::Sprintf("conn %d -> %s (injected)", conn, event));
  // Sent as a plain JSON object with "event" and "data", not through EncodeFrame.
  return SendRaw(Json{{"event", event}, {"data", data}}.dump(), conn);
}

bool TestHost::Close(int code, const std::string& reason, int conn) {
  auto s = impl_->Find(conn);
  if (!s) return false;
  // If the session is already closing, SendClose ignores this, but the call still returns true.
  asio::post(impl_->ioc, [s, code, reason] { s->SendClose(code, reason); });
  return true;
}

bool TestHost::StopReading(int conn) {
  auto s = impl_->Find(conn);
  if (!s) return false;
  asio::post(impl_->ioc, [s] { s->StopReading(); });
  return true;
}

bool TestHost::Drop(int conn) {
  auto s = impl_->Find(conn);
  if (!s) return false;
  asio::post(impl_->ioc, [s] { s->Drop(); });
  return true;
}

// The closers are taken under the lock and run on the io thread. Waiting on the promise means the
// sockets are closed when this returns, so it must not be called from a route handler, which runs
// on that same thread. The count includes sessions whose weak_ptr had already expired.
int TestHost::CloseIdleRestConnections() {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& [id, close] : impl_->idle_rest) closers.push_back(close);
    impl_->idle_rest.clear();
  }
  std::promise<void> done;
  asio::post(impl_->ioc, [&] {
    for (auto& close : closers) close();
    done.set_value();
  });
  done.get_future().wait();
  return static_cast<int>(closers.size());
}

// EncodeFrame and MsgpackRunToken only forward to the encoders in wire.h.
std::string TestHost::EncodeFrame(const std::string& type, const Json& payload) {
  return EncodeJsonFrame(type, payload);
}

std::string TestHost::MsgpackRunToken(const std::string& task_id, const std::string& delta, int64_t index) {
  return EncodeMsgpackRunToken(task_id, delta, index);
}

}  // namespace testhost
