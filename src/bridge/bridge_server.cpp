// The bridge's HTTP listener on Boost.Beast.
//
// A new connection costs a descriptor and the bytes of its request line and
// headers, nothing more: the listener's own task accepts it and reads its
// head as the bytes come, within a short time limit, and judges the token,
// Host and Origin from it. Only a connection that has shown the token gets a
// task of its own, from a count that connections without the token never
// touch, so local processes holding idle or slow connections cannot lock
// out the agents that hold the token.
//
// The task reads and writes with plain blocking calls, as a bare server
// would: each request costs one receive and one send. Deadlines ride on the
// socket's own receive and send time-outs, changed only when an operation
// needs more than one call. While a tool runs, the request's context ends
// if the client goes away.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <condition_variable>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/task_group.h"
#include "bridge/bridge_impl.h"
#include "platform/hangup_watch.h"

namespace corund::bridge {
namespace internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kMaxBody = 1 << 20;  // one MiB
// An MCP client's request line and headers take a few hundred bytes.
constexpr size_t kMaxHeader = 16 << 10;
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
// A connection that sends nothing at all is closed sooner.
constexpr auto kFirstByteTimeout = std::chrono::seconds(2);
// No client needs longer to send 1 MiB or to take an answer on loopback;
// the limit only keeps a stalled peer from holding its task for ever.
constexpr auto kIOTimeout = std::chrono::seconds(60);
constexpr auto kShutdownLimit = std::chrono::seconds(2);
constexpr auto kLingerLimit = std::chrono::seconds(2);
// Each connection that has shown the token has a task of its own; past
// this many, new ones are answered 503 rather than letting a flood of
// sockets exhaust threads.
constexpr size_t kMaxConnections = 512;
// Connections that have not shown the token yet (newcomers) are held while
// descriptors last: as many as the descriptor limit leaves beside the
// served connections and the rest of the daemon, within these bounds. When
// they are full, or descriptors run out, the oldest newcomer is closed for
// the next one; a client that sends its head at once is judged long before
// its turn could come.
constexpr size_t kMinNewcomers = 64;
constexpr size_t kMaxNewcomers = 4096;
constexpr size_t kReservedDescriptors = 256;
// The heads of all newcomers together; past it the oldest make room.
constexpr size_t kNewcomerBytes = 8 << 20;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

size_t NewcomerLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxNewcomers;
  const size_t taken = kMaxConnections + kReservedDescriptors;
  const size_t spare = rl.rlim_cur > taken ? static_cast<size_t>(rl.rlim_cur) - taken : 0;
  return std::clamp(spare, kMinNewcomers, kMaxNewcomers);
}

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

// One connection that has shown the token. Its socket belongs to a context
// of its own that nothing runs: the listener hands the descriptor over, and
// no other task's poller wakes for its traffic.
struct Conn {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  std::mutex mu;
  bool idle = true;      // waiting for the next request
  bool closing = false;  // the server is stopping
  bool abandoned = false;  // the stop's grace period ran out: answer nothing
  bool closed = false;   // the serving task has closed the socket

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

// A connection that has not shown the token yet, read on the listener's
// task as its bytes come.
struct Newcomer {
  explicit Newcomer(asio::io_context& ioc) : socket(ioc), timer(ioc) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point accepted;
  std::string head;  // what has come so far
  std::list<std::shared_ptr<Newcomer>>::iterator pos;
  bool gone = false;  // closed, or handed to a task
};

struct Listener {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::thread thread;
  // The parent of every request's context: the bridge's start context.
  base::Context ctx;

  // Only on the listener's task: the newcomers, oldest first.
  std::list<std::shared_ptr<Newcomer>> newcomers;
  size_t newcomer_bytes = 0;
  size_t newcomer_limit = kMinNewcomers;
  std::array<char, 16384> scratch{};

  std::mutex mu;
  std::condition_variable cv;
  // The connections served on tasks of their own, until each task ends.
  std::set<std::shared_ptr<Conn>> conns;
  bool stopping = false;
  platform::HangupWatch hangups;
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

// Counts the connection among the served ones; false when they are full
// or the listener stops.
bool Admit(Listener& l, const std::shared_ptr<Conn>& c) {
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.stopping || l.conns.size() >= kMaxConnections) return false;
  l.conns.insert(c);
  return true;
}

// Answers the request already read and says whether the connection may
// carry another one.
bool Answer(const MCPServer::Impl& impl, const base::Context& ctx, Conn& c, DeadlineSocket& stream,
            http::request_parser<http::string_body>& parser, bool too_large) {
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
    request.Ctx = ctx;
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

// Under the listener's lock: the connection leaves the count.
void Forget(Listener& l, const std::shared_ptr<Conn>& c) {
  l.conns.erase(c);
  l.cv.notify_all();
}

// Serves a connection whose first head (and maybe more) the listener has
// read already.
void Serve(const MCPServer::Impl& impl, Listener& l, const std::shared_ptr<Conn>& c, const std::string& read) {
  beast::error_code ec;
  c->socket.native_non_blocking(false, ec);
  DeadlineSocket stream(c->socket.native_handle());
  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(read.size()), asio::buffer(read)));
  // The connection's requests end when their client goes away: a tool call
  // the agent gave up on does not go on to act. One watch for the whole
  // connection, so a request costs nothing more.
  auto [ctx, cancel] = base::WithCancel(l.ctx);
  const uint64_t watch = l.hangups.Watch(c->socket.native_handle(), cancel);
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
    const bool again = Answer(impl, ctx, *c, stream, parser, too_large);
    if (!again) {
      LingeringClose(*c, stream);
      break;
    }
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->closing) break;
    c->idle = true;
  }
  l.hangups.Forget(watch);
  cancel();
  c->Close();
  std::lock_guard<std::mutex> lock(l.mu);
  Forget(l, c);
}

using ImplPtr = std::shared_ptr<MCPServer::Impl>;
using ListenerPtr = std::shared_ptr<Listener>;
using NewcomerPtr = std::shared_ptr<Newcomer>;

BridgeResponse BadPathAnswer() {
  return {400, {{"Content-Type", "text/plain; charset=utf-8"}}, "400 Bad Request: malformed path escape\n"};
}

// The newcomer leaves the listener's list; its socket stays open.
void Detach(Listener& l, const NewcomerPtr& n) {
  n->gone = true;
  l.newcomer_bytes -= n->head.size();
  l.newcomers.erase(n->pos);
  n->timer.cancel();
}

void Drop(Listener& l, const NewcomerPtr& n) {
  if (n->gone) return;
  Detach(l, n);
  beast::error_code ignored;
  n->socket.close(ignored);
}

// The listener's task must not wait on a peer: one send of the short
// answer (a fresh socket's buffer takes it whole), then the close.
void RefuseNewcomer(Listener& l, const NewcomerPtr& n, unsigned version, BridgeResponse answer) {
  http::response<http::string_body> res{static_cast<http::status>(answer.Status), version};
  for (const auto& [k, v] : answer.Headers) res.set(k, v);
  res.body() = std::move(answer.Body);
  res.keep_alive(false);
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  const std::string bytes = out.str();
  ssize_t ignored = ::send(n->socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;  // a peer that cannot take it gets the close alone
  beast::error_code ec;
  n->socket.shutdown(tcp::socket::shutdown_both, ec);
  Drop(l, n);
}

// Closes the newcomer when its time is up.
void ArmTimer(const ListenerPtr& l, const NewcomerPtr& n, std::chrono::steady_clock::time_point deadline) {
  n->timer.expires_at(deadline);
  n->timer.async_wait([l, n](beast::error_code ec) {
    if (!ec) Drop(*l, n);
  });
}

// Hands the connection to a task of its own, with the bytes read so far.
void HandOver(const ImplPtr& impl, const ListenerPtr& l, const NewcomerPtr& n, const std::shared_ptr<Conn>& c) {
  std::string read;
  Detach(*l, n);
  read.swap(n->head);
  beast::error_code ec;
  const int fd = n->socket.release(ec);
  if (!ec) c->socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    if (fd >= 0 && !c->socket.is_open()) ::close(fd);
    c->Close();
    std::lock_guard<std::mutex> lock(l->mu);
    Forget(*l, c);
    return;
  }
  // The task holds neither the server's state nor the listener: the
  // server joins it before either goes.
  const bool serving = l->tasks.Spawn("mcp-conn", [impl = impl.get(), l = l.get(), c, read = std::move(read)] {
    Serve(*impl, *l, c, read);
  });
  if (!serving) {
    // No thread to be had (a process limit): this connection is closed
    // and the listener goes on.
    c->Close();
    std::lock_guard<std::mutex> lock(l->mu);
    Forget(*l, c);
  }
}

// A whole head has come: refused, or handed over.
void Judge(const ImplPtr& impl, const ListenerPtr& l, const NewcomerPtr& n) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxHeader);
  // A declared length past the cap is answered by the serving task.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(false);
  beast::error_code ec;
  parser.put(asio::buffer(n->head), ec);
  if (ec || !parser.is_header_done()) {
    Drop(*l, n);
    return;
  }
  bool path_ok = true;
  BridgeRequest head = HeadOf(parser, path_ok);
  const unsigned version = parser.get().version();
  std::optional<BridgeResponse> refusal = path_ok ? impl->Screen(head) : BadPathAnswer();
  if (!refusal) {
    auto c = std::make_shared<Conn>();
    if (Admit(*l, c)) {
      HandOver(impl, l, n, c);
      return;
    }
    refusal = BridgeResponse{503, {{"Content-Type", "text/plain; charset=utf-8"}},
                             "503 Service Unavailable: too many connections\n"};
  }
  RefuseNewcomer(*l, n, version, std::move(*refusal));
}

// Reads what has come, without waiting, until the head is whole.
void ReadHead(const ImplPtr& impl, const ListenerPtr& l, const NewcomerPtr& n) {
  n->socket.async_wait(tcp::socket::wait_read, [impl, l, n](beast::error_code ec) {
    if (n->gone) return;
    if (ec) {
      Drop(*l, n);
      return;
    }
    const bool first = n->head.empty();
    for (;;) {
      const size_t got = n->socket.read_some(asio::buffer(l->scratch), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {  // the end of the stream, or a reset
        Drop(*l, n);
        return;
      }
      const size_t from = n->head.size() >= 3 ? n->head.size() - 3 : 0;
      n->head.append(l->scratch.data(), got);
      l->newcomer_bytes += got;
      if (n->head.find("\r\n\r\n", from) != std::string::npos) {
        Judge(impl, l, n);
        return;
      }
      if (n->head.size() > kMaxHeader) {
        Drop(*l, n);
        return;
      }
    }
    while (l->newcomer_bytes > kNewcomerBytes && l->newcomers.front() != n) Drop(*l, l->newcomers.front());
    if (first && !n->head.empty()) ArmTimer(l, n, n->accepted + kHeaderTimeout);
    ReadHead(impl, l, n);
  });
}

void AcceptNext(const ImplPtr& impl, const ListenerPtr& l) {
  auto n = std::make_shared<Newcomer>(l->ioc);
  l->acceptor.async_accept(n->socket, [impl, l, n](beast::error_code ec) {
    if (!l->acceptor.is_open()) {
      beast::error_code ignored;
      n->socket.close(ignored);
      return;
    }
    if (ec) {
      // Out of descriptors: the newcomer that has waited longest makes room.
      if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && !l->newcomers.empty()) {
        Drop(*l, l->newcomers.front());
        AcceptNext(impl, l);
        return;
      }
      impl->log(LogLevel::kInfo, base::Sprintf("corund: MCP server serve error: %v", ec.message()), {});
      // A failed accept must not end the listener, nor spin while the
      // cause lasts.
      l->retry.expires_after(kAcceptRetryDelay);
      l->retry.async_wait([impl, l](beast::error_code) {
        if (l->acceptor.is_open()) AcceptNext(impl, l);
      });
      return;
    }
    if (l->newcomers.size() >= l->newcomer_limit) Drop(*l, l->newcomers.front());
    n->pos = l->newcomers.insert(l->newcomers.end(), n);
    n->accepted = std::chrono::steady_clock::now();
    n->socket.non_blocking(true, ec);
    ArmTimer(l, n, n->accepted + kFirstByteTimeout);
    ReadHead(impl, l, n);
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
  l->ctx = ctx;
  l->newcomer_limit = internal::NewcomerLimit();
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
    while (!l->newcomers.empty()) internal::Drop(*l, l->newcomers.front());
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
