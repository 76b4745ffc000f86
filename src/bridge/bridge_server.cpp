// The bridge's HTTP listener on Boost.Beast. Each connection is served on a
// task of its own, so a slow tool call holds up only its own connection.
// The task reads and writes with plain blocking calls, as a bare server
// would: each request costs one receive and one send. Deadlines ride on the
// socket's own receive and send time-outs, changed only when an operation
// needs more than one call.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/task_group.h"
#include "bridge/bridge_impl.h"

namespace corund::bridge {
namespace internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kMaxBody = 1 << 20;  // one MiB
constexpr size_t kMaxHeader = 64 << 10;
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
// No client needs longer to send 1 MiB or to take an answer on loopback;
// the limit only keeps a stalled peer from holding its task for ever.
constexpr auto kIOTimeout = std::chrono::seconds(60);
constexpr auto kShutdownLimit = std::chrono::seconds(2);
constexpr auto kLingerLimit = std::chrono::seconds(2);
// Each connection has a task of its own; past this many connections that
// have shown the token, new ones are refused at once rather than letting a
// flood of sockets exhaust threads.
constexpr size_t kMaxConnections = 512;
// Connections that have not yet shown the token (every new one) have a
// small pool of their own: when it is full, the oldest of them is closed
// for the newcomer. A local process without the token can then hold no more
// than this many tasks, and a client that sends its request line and
// headers at once always gets in.
constexpr size_t kMaxUnproven = 64;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The target's path, percent-decoded; none when an escape is malformed.
std::optional<std::string> DecodedPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out.push_back(target[i]);
      continue;
    }
    if (i + 2 >= target.size()) return std::nullopt;
    const int hi = HexValue(target[i + 1]), lo = HexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

// A connected socket as Beast's synchronous stream, whose operations end
// with beast::error::timeout at a deadline that covers the whole operation
// (a whole header, a whole answer), however it is split into calls.
class DeadlineSocket {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineSocket(int fd) : fd_(fd) {}

  // Starts an operation that must end within `limit`.
  void ExpiresAfter(Clock::duration limit) {
    limit_ = limit;
    deadline_ = Clock::now() + limit;
    first_call_ = true;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    return Transfer(buffers, SO_RCVTIMEO, rcv_timeout_, ec, [this](msghdr& m) { return ::recvmsg(fd_, &m, 0); });
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    return Transfer(buffers, SO_SNDTIMEO, snd_timeout_, ec,
                    [this](msghdr& m) { return ::sendmsg(fd_, &m, MSG_NOSIGNAL); });
  }
  // Beast's stream concepts also name the throwing forms. They are declared
  // and never defined: a call would not link.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers);
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers);

 private:
  static constexpr size_t kMaxBuffers = 16;

  template <class Buffers, class Call>
  std::size_t Transfer(const Buffers& buffers, int option, Clock::duration& set, beast::error_code& ec, Call call) {
    ec = {};
    iovec iov[kMaxBuffers];
    size_t count = 0, total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < kMaxBuffers;
         ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      total += b.size();
      ++count;
    }
    if (total == 0) return 0;
    for (;;) {
      // The first call of an operation waits its whole limit, usually the
      // time-out already set; a later one only what is left of it.
      Clock::duration wait = limit_;
      if (!first_call_) {
        wait = deadline_ - Clock::now();
        if (wait <= Clock::duration::zero()) {
          ec = beast::error::timeout;
          return 0;
        }
      }
      first_call_ = false;
      if (wait != set) {
        const auto us = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
        timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        if (::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
          ec.assign(errno, boost::system::system_category());
          return 0;
        }
        set = wait;
      }
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = count;
      const ssize_t n = call(m);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) ec = beast::error::timeout;
      else ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  int fd_;
  Clock::duration limit_{};
  Clock::time_point deadline_{};
  bool first_call_ = true;
  // The time-outs set on the socket (zero: none, blocking for ever).
  Clock::duration rcv_timeout_{}, snd_timeout_{};
};

// One accepted connection. Its socket belongs to a context of its own that
// nothing runs: the accept registers it there, and no other task's poller
// wakes for its traffic.
struct Conn {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  std::mutex mu;
  bool idle = true;      // waiting for the next request
  bool closing = false;  // the server is stopping
  bool abandoned = false;  // the stop's grace period ran out: answer nothing
  bool closed = false;   // the serving task has closed the socket
  // Under the listener's lock: it has sent a request line and headers that
  // passed the screen (the token, Host, Origin).
  bool proven = false;

  // Ends the connection's I/O from any task: a blocked receive or send
  // returns at once. The serving task closes the socket itself.
  void CloseSoon() {
    std::lock_guard<std::mutex> lock(mu);
    if (!closed) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu);
    beast::error_code ignored;
    socket.close(ignored);
    closed = true;
  }
};

struct Listener {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  // The connections not yet proven, oldest first, and how many are proven.
  std::list<std::shared_ptr<Conn>> unproven;
  size_t proven = 0;
  bool stopping = false;
  // Every connection task; last, so that they are joined before the rest
  // of the listener goes.
  base::TaskGroup tasks;
};

namespace {

// The request line and headers as the bridge's handling sees them; the path
// is none when an escape in it is malformed.
BridgeRequest HeadOf(const http::request_parser<http::string_body>& parser, bool& path_ok) {
  const auto& req = parser.get();
  BridgeRequest request;
  request.Method = std::string(req.method_string());
  auto path = DecodedPath(std::string_view(req.target().data(), req.target().size()));
  path_ok = path.has_value();
  request.Path = path ? *path : std::string();
  for (const auto& field : req) request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return request;
}

// Writes a refusal and closes at once: a peer that has not shown the token
// gets no lingering and no second request.
void Refuse(Conn& c, DeadlineSocket& stream, unsigned version, BridgeResponse answer) {
  http::response<http::string_body> res{static_cast<http::status>(answer.Status), version};
  for (const auto& [k, v] : answer.Headers) res.set(k, v);
  res.body() = std::move(answer.Body);
  res.keep_alive(false);
  res.prepare_payload();
  stream.ExpiresAfter(kHeaderTimeout);
  beast::error_code ec;
  http::write(stream, res, ec);
  c.socket.shutdown(tcp::socket::shutdown_both, ec);
}

// Moves the connection from the unproven pool to the proven count; false
// when the proven count is full.
bool Promote(Listener& l, const std::shared_ptr<Conn>& c) {
  std::lock_guard<std::mutex> lock(l.mu);
  if (c->proven) return true;
  if (l.proven >= kMaxConnections) return false;
  l.unproven.remove(c);
  c->proven = true;
  ++l.proven;
  return true;
}

// Answers the request already read and says whether the connection may
// carry another one.
bool Answer(const MCPServer::Impl& impl, Conn& c, DeadlineSocket& stream, http::request_parser<http::string_body>& parser,
            bool too_large) {
  auto& req = parser.get();
  BridgeRequest request;
  request.Method = std::string(req.method_string());
  auto path = DecodedPath(std::string_view(req.target().data(), req.target().size()));
  request.Path = path ? *path : std::string();
  for (const auto& field : req) request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.BodyTooLarge = too_large;
  if (!too_large) request.Body = std::move(req.body());

  BridgeResponse answer;
  if (!path) {
    answer.Status = 400;
    answer.Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    answer.Body = "400 Bad Request: malformed path escape\n";
  } else {
    answer = impl.Handle(request);
  }

  http::response<http::string_body> res{static_cast<http::status>(answer.Status), req.version()};
  for (const auto& [k, v] : answer.Headers) res.set(k, v);
  res.body() = std::move(answer.Body);
  bool keep = req.keep_alive() && !too_large;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.abandoned) return false;
    keep = keep && !c.closing;
  }
  res.keep_alive(keep);
  res.prepare_payload();
  stream.ExpiresAfter(kIOTimeout);
  beast::error_code ec;
  http::write(stream, res, ec);
  return keep && !ec;
}

// Closes without losing the answer just written: stop sending, then read
// and drop what the peer still sends (a body past the cap) for a short while.
void LingeringClose(Conn& c, DeadlineSocket& stream) {
  beast::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  stream.ExpiresAfter(kLingerLimit);
  std::vector<char> sink(16 << 10);
  while (!ec) stream.read_some(asio::buffer(sink.data(), sink.size()), ec);
}

// Under the listener's lock: the connection leaves every count.
void Forget(Listener& l, const std::shared_ptr<Conn>& c) {
  if (c->proven) --l.proven;
  else l.unproven.remove(c);
  l.conns.erase(c);
  l.cv.notify_all();
}

void Serve(const MCPServer::Impl& impl, Listener& l, const std::shared_ptr<Conn>& c) {
  beast::error_code ec;
  c->socket.native_non_blocking(false, ec);
  DeadlineSocket stream(c->socket.native_handle());
  beast::flat_buffer buffer;
  for (; !ec;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    // The body cap is applied after the header, so that a declared length
    // past it is answered rather than dropped with the connection.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.ExpiresAfter(kHeaderTimeout);
    http::read_header(stream, buffer, parser, ec);
    if (ec) break;
    bool path_ok = true;
    BridgeRequest head = HeadOf(parser, path_ok);
    if (!path_ok) {
      BridgeResponse bad{400, {{"Content-Type", "text/plain; charset=utf-8"}}, "400 Bad Request: malformed path escape\n"};
      Refuse(*c, stream, parser.get().version(), std::move(bad));
      break;
    }
    // The token and the origin are judged before the body is read, so a
    // peer without the token cannot hold a task for the body's time limit.
    if (auto refusal = impl.Screen(head)) {
      Refuse(*c, stream, parser.get().version(), std::move(*refusal));
      break;
    }
    if (!Promote(l, c)) {
      BridgeResponse busy{503, {{"Content-Type", "text/plain; charset=utf-8"}}, "503 Service Unavailable: too many connections\n"};
      Refuse(*c, stream, parser.get().version(), std::move(busy));
      break;
    }
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->closing) break;
      c->idle = false;
    }
    bool too_large = parser.content_length() && *parser.content_length() > kMaxBody;
    if (!too_large) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        stream.ExpiresAfter(kIOTimeout);
        http::write(stream, cont, ec);
        if (ec) break;
      }
      parser.body_limit(kMaxBody);
      stream.ExpiresAfter(kIOTimeout);
      http::read(stream, buffer, parser, ec);
      too_large = ec == http::error::body_limit;
      if (ec && !too_large) break;
      ec = {};
    }
    const bool again = Answer(impl, *c, stream, parser, too_large);
    if (!again) {
      LingeringClose(*c, stream);
      break;
    }
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->closing) break;
    c->idle = true;
  }
  c->Close();
  std::lock_guard<std::mutex> lock(l.mu);
  Forget(l, c);
}

void AcceptNext(const std::shared_ptr<MCPServer::Impl>& impl, const std::shared_ptr<Listener>& l) {
  auto c = std::make_shared<Conn>();
  l->acceptor.async_accept(c->socket, [impl, l, c](beast::error_code ec) {
    if (ec) {
      if (!l->acceptor.is_open()) return;
      impl->log(LogLevel::kInfo, base::Sprintf("corund: MCP server serve error: %v", ec.message()), {});
      // A failed accept (out of descriptors) must not end the listener, nor
      // spin while the cause lasts.
      l->retry.expires_after(kAcceptRetryDelay);
      l->retry.async_wait([impl, l](beast::error_code) {
        if (l->acceptor.is_open()) AcceptNext(impl, l);
      });
      return;
    }
    {
      std::lock_guard<std::mutex> lock(l->mu);
      if (l->stopping) return;
      if (l->unproven.size() >= kMaxUnproven) {
        // The oldest connection without the token makes room; its task
        // ends as soon as its blocked read returns.
        l->unproven.front()->CloseSoon();
        l->unproven.pop_front();
      }
      // Closed connections whose tasks have not ended yet count too, so
      // the tasks stay bounded whatever the pace of new connections.
      if (l->conns.size() >= kMaxConnections + 2 * kMaxUnproven) {
        c->Close();
        AcceptNext(impl, l);
        return;
      }
      l->conns.insert(c);
      l->unproven.push_back(c);
    }
    // The task holds neither the server's state nor the listener: the
    // server joins it before either goes.
    const bool serving = l->tasks.Spawn("mcp-conn", [impl = impl.get(), l = l.get(), c] { Serve(*impl, *l, c); });
    if (!serving) {
      // No thread to be had (a process limit): this connection is closed
      // and the listener goes on.
      c->Close();
      std::lock_guard<std::mutex> lock(l->mu);
      Forget(*l, c);
    }
    AcceptNext(impl, l);
  });
}

}  // namespace
}  // namespace internal

MCPServer::MCPServer(LogFunc log) : impl_(std::make_shared<Impl>()) { impl_->log = log ? std::move(log) : DiscardLog(); }

MCPServer::~MCPServer() {
  Stop().IgnoreError();  // a destructor has nobody to hand a failure to
  std::vector<std::shared_ptr<internal::Listener>> listeners;
  {
    std::lock_guard<std::mutex> lock(impl_->life_mu);
    listeners = std::move(impl_->retired);
    if (impl_->listener) listeners.push_back(std::move(impl_->listener));
  }
  // Stop() has closed every connection; tasks still inside a tool call
  // finish it before the state they use goes away.
  for (auto& l : listeners) l->tasks.Wait();
}

base::Error MCPServer::Start(const base::Context& ctx, int port) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  std::lock_guard<std::mutex> lock(impl_->life_mu);
  if (impl_->listener && !impl_->addr.empty()) return {};
  if (impl_->token.empty()) {
    const std::string raw = base::RandomBytes(32);
    if (raw.size() != 32) return base::Errorf("mcp: bridge token: %w", base::Error::New("no random bytes"));
    impl_->token = base::HexEncode(raw);
  }
  if (impl_->listener) {  // stopped earlier: kept until its remaining tasks are joined
    impl_->retired.push_back(std::move(impl_->listener));
  }
  if (port < 0 || port > 65535)
    return base::Errorf("mcp: listen %s:%d: %w", "127.0.0.1", port, base::Error::New("invalid port"));
  auto l = std::make_shared<internal::Listener>();
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  l->acceptor.open(ep.protocol(), ec);
  if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) l->acceptor.bind(ep, ec);
  if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("mcp: listen %s:%d: %w", "127.0.0.1", port, base::Error::New(ec.message()));
  const auto local = l->acceptor.local_endpoint(ec);
  impl_->addr = base::Sprintf("127.0.0.1:%d", local.port());
  impl_->listener = l;
  internal::AcceptNext(impl_, l);
  l->thread = std::thread([l] { l->ioc.run(); });
  impl_->log(LogLevel::kInfo, base::Sprintf("corund: MCP chat bridge listening on http://%s/mcp", impl_->addr), {});
  return {};
}

base::Error MCPServer::Stop() {
  std::shared_ptr<internal::Listener> l;
  {
    std::lock_guard<std::mutex> lock(impl_->life_mu);
    if (!impl_->listener || impl_->addr.empty()) return {};
    l = impl_->listener;
    impl_->addr.clear();
  }
  {
    std::lock_guard<std::mutex> lock(l->mu);
    l->stopping = true;
  }
  boost::asio::post(l->ioc, [l] {
    boost::system::error_code ignored;
    l->acceptor.close(ignored);
    l->retry.cancel();
  });
  l->thread.join();

  // Idle connections close now; busy ones finish their request first.
  auto close_idle = [&](bool all) {
    std::lock_guard<std::mutex> lock(l->mu);
    for (const auto& c : l->conns) {
      bool close_now = false;
      {
        std::lock_guard<std::mutex> conn_lock(c->mu);
        c->closing = true;
        c->abandoned = all;
        close_now = all || c->idle;
      }
      if (close_now) c->CloseSoon();
    }
  };
  close_idle(false);
  std::unique_lock<std::mutex> lock(l->mu);
  if (l->cv.wait_for(lock, internal::kShutdownLimit, [&] { return l->conns.empty(); })) return {};
  lock.unlock();
  close_idle(true);
  return base::Errorf("mcp: shutdown: %w", base::ErrDeadlineExceeded());
}

std::string MCPServer::URL() const {
  std::lock_guard<std::mutex> lock(impl_->life_mu);
  if (impl_->addr.empty()) return "";
  return "http://" + impl_->addr + "/mcp/" + impl_->token;
}

std::string MCPServer::LocalAddr() const {
  std::lock_guard<std::mutex> lock(impl_->life_mu);
  return impl_->addr;
}

void MCPServer::SetInvocations(BridgeInvocations invocations) {
  std::unique_lock<std::shared_mutex> lock(impl_->mu);
  impl_->invocations = std::move(invocations);
}

void MCPServer::SetTools(ListToolsFunc list, CallToolFunc call) {
  std::unique_lock<std::shared_mutex> lock(impl_->mu);
  impl_->list_tools = std::move(list);
  impl_->call_tool = std::move(call);
}

void MCPServer::SetGoogleRoute(GoogleRouteFunc route) {
  std::unique_lock<std::shared_mutex> lock(impl_->mu);
  impl_->google = std::move(route);
}

BridgeResponse MCPServer::Handle(const BridgeRequest& request) const { return impl_->Handle(request); }

}  // namespace corund::bridge
