#include "daemon/connection_ws.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "daemon/connection_urls.h"

namespace corund::daemon {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const base::Error& ErrIOTimeout() {
  static const base::Error err = base::Error::New("i/o timeout");
  return err;
}

namespace {

bool IsLoopbackHost(const std::string& host) {
  std::string h = base::Lower(host);
  if (h == "localhost" || h == "::1" || h.ends_with(".localhost")) return true;
  error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

const char* CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1011: return "internal server error";
    default: return nullptr;
  }
}

base::Error FromCode(const error_code& ec) {
  if (ec == websocket::error::closed) return base::Error::New("websocket: close 1005 (no status)");
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return base::Error::New("use of closed network connection");
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return base::Error::New("unexpected EOF");
  return base::Error::New(ec.message());
}

}  // namespace

base::Error PeerCloseError(int code, const std::string& reason) {
  const char* name = CloseCodeName(code);
  std::string text = name ? base::Sprintf("websocket: close %d (%s)", code, name) : base::Sprintf("websocket: close %d", code);
  if (!reason.empty()) text += ": " + reason;
  return base::Error::WithValue(std::move(text), PeerClose{code, reason});
}

struct HostConn::Impl {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex thread_mu;
  bool thread_started = false;
  std::thread thread;
  tcp::resolver resolver{ioc};
  beast::flat_buffer rbuf;
  // When the peer was last heard from (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> heard{std::chrono::steady_clock::now().time_since_epoch().count()};

  void Heard() { heard.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

  Impl() : work(asio::make_work_guard(ioc)) {}
  virtual ~Impl() = default;

  // The dial runs its steps on the calling thread; the I/O thread that
  // serves reads and writes starts with the first of them, so a dial hands
  // nothing over between threads.
  // False when no thread could be had (a process limit): the step fails
  // like a broken connection, and a later one tries again.
  bool EnsureThread() {
    std::lock_guard lock(thread_mu);
    if (thread_started) return true;
    try {
      thread = std::thread([this] { ioc.run(); });
    } catch (const std::system_error&) {
      return false;
    }
    thread_started = true;
    return true;
  }
  // Closes the socket on the I/O thread, or here when none has started (no
  // operation can then be in flight).
  void CloseFromAnyTask() {
    std::lock_guard lock(thread_mu);
    if (thread_started) asio::post(ioc, [this] { CloseSocket(); });
    else CloseSocket();
  }
  void StopThread() {
    CloseFromAnyTask();
    work.reset();
    if (thread.joinable()) thread.join();
  }

  virtual beast::tcp_stream& Tcp() = 0;
  virtual void TlsHandshake(const std::string& host, std::function<void(error_code)> done) = 0;
  virtual void WsHandshake(const std::string& host, const std::string& target, http::response<http::string_body>* res,
                           std::function<void(error_code)> done) = 0;
  virtual void SetHeaders(std::vector<std::pair<std::string, std::string>> headers) = 0;
  virtual void AsyncRead(std::function<void(error_code, std::string, std::optional<websocket::close_reason>)> done) = 0;
  virtual void AsyncWrite(std::string_view bytes, std::function<void(error_code)> done) = 0;
  virtual void AsyncClose(int code, std::string reason, std::function<void(error_code)> done) = 0;
  virtual void AsyncPing(std::function<void(error_code)> done) = 0;

  void CloseSocket() {
    error_code ec;
    resolver.cancel();
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    Tcp().close();
  }
};

namespace {

template <class Next>
struct WsImpl : HostConn::Impl {
  websocket::stream<Next> ws;

  template <class... A>
  explicit WsImpl(A&&... args) : ws(ioc, std::forward<A>(args)...) {
    ws.read_message_max(64 << 20);
    // Pongs (and pings) arrive while a read is pending; each shows the peer
    // is still there.
    ws.control_callback([this](websocket::frame_type, beast::string_view) { Heard(); });
  }

  beast::tcp_stream& Tcp() override { return beast::get_lowest_layer(ws); }

  void TlsHandshake(const std::string& host, std::function<void(error_code)> done) override {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      done({});
    } else {
      if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str())) {
        done(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        return;
      }
      ws.next_layer().set_verify_mode(ssl::verify_peer);
      ws.next_layer().set_verify_callback(ssl::host_name_verification(host));
      ws.next_layer().async_handshake(ssl::stream_base::client, std::move(done));
    }
  }

  void SetHeaders(std::vector<std::pair<std::string, std::string>> headers) override {
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "corund");
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
  }

  void WsHandshake(const std::string& host, const std::string& target, http::response<http::string_body>* res,
                   std::function<void(error_code)> done) override {
    // The dial has its own limit; once up, no read limit applies unless a
    // caller sets one.
    Tcp().expires_never();
    ws.async_handshake(*res, host, target, std::move(done));
  }

  void AsyncRead(std::function<void(error_code, std::string, std::optional<websocket::close_reason>)> done) override {
    ws.async_read(rbuf, [this, done = std::move(done)](error_code ec, size_t) {
      std::string msg;
      std::optional<websocket::close_reason> cr;
      if (!ec) {
        Heard();
        msg = beast::buffers_to_string(rbuf.data());
        rbuf.consume(rbuf.size());
      } else if (ec == websocket::error::closed) {
        cr = ws.reason();
      }
      done(ec, std::move(msg), cr);
    });
  }

  void AsyncWrite(std::string_view bytes, std::function<void(error_code)> done) override {
    ws.text(true);
    ws.async_write(asio::buffer(bytes.data(), bytes.size()), [done = std::move(done)](error_code ec, size_t) { done(ec); });
  }

  void AsyncClose(int code, std::string reason, std::function<void(error_code)> done) override {
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    ws.async_close(cr, std::move(done));
  }

  void AsyncPing(std::function<void(error_code)> done) override { ws.async_ping({}, std::move(done)); }
};

using PlainImpl = WsImpl<beast::tcp_stream>;
struct TlsImpl : WsImpl<beast::ssl_stream<beast::tcp_stream>> {
  explicit TlsImpl(ssl::context& ctx) : WsImpl(ctx) {}
};

// Runs `start` on the io thread and waits for its completion at most
// `limit` (zero: no limit); on time-out the socket is closed, the operation
// is waited for, and ErrIOTimeout is returned.
template <class T>
base::Result<T> RunWithLimit(HostConn::Impl& impl, std::chrono::nanoseconds limit,
                             const std::function<void(std::promise<base::Result<T>>&)>& start) {
  // The URL may carry the bearer, so the error names no more than this.
  if (!impl.EnsureThread()) return base::Error::New("no thread for the connection");
  std::promise<base::Result<T>> p;
  auto f = p.get_future();
  asio::post(impl.ioc, [&] { start(p); });
  if (limit.count() > 0 && f.wait_for(limit) == std::future_status::timeout) {
    asio::post(impl.ioc, [&impl] { impl.CloseSocket(); });
    f.wait();
    return ErrIOTimeout();
  }
  return f.get();
}

struct ProxyTarget {
  std::string host, port, auth;
};

// Where one dial goes: the host's address, the request target and, when
// the environment names one, the proxy in between.
struct DialTarget {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // defaulted from the scheme
  std::string host_header;  // "host:port" as the URL writes it
  std::string target;       // path and query
  std::optional<ProxyTarget> proxy;
};

base::Result<std::optional<ProxyTarget>> ProxyFor(const std::string& scheme, const std::string& host) {
  std::string proxy_url = ProxyForURL(scheme, host, [](const std::string& k) {
    const char* v = std::getenv(k.c_str());
    return v ? std::string(v) : std::string();
  });
  if (proxy_url.empty()) return std::optional<ProxyTarget>();
  if (proxy_url.find("://") == std::string::npos) proxy_url = "http://" + proxy_url;
  auto p = ParseURL(proxy_url);
  if (!p.ok()) return base::Errorf("proxy %q: %w", WithoutQuery(proxy_url), p.error());
  if (base::Lower(p->scheme) != "http") return base::Errorf("proxy scheme %q not supported", p->scheme);
  ProxyTarget t{p->host, p->port.empty() ? "80" : p->port, {}};
  if (!p->userinfo.empty()) {
    size_t colon = p->userinfo.find(':');
    std::string user = ParseQuery("u=" + p->userinfo.substr(0, colon))["u"];
    std::string pass = colon == std::string::npos ? "" : ParseQuery("p=" + p->userinfo.substr(colon + 1))["p"];
    t.auth = "Basic " + base::Base64Encode(user + ":" + pass);
  }
  return std::optional<ProxyTarget>(std::move(t));
}

base::Result<DialTarget> ParseDialTarget(const std::string& url) {
  auto u = ParseURL(url);
  if (!u.ok()) return u.error();
  std::string scheme = base::Lower(u->scheme);
  if (scheme != "ws" && scheme != "wss") return base::Errorf("websocket: bad scheme %q", u->scheme);
  DialTarget t;
  t.tls = scheme == "wss";
  t.host = u->host;
  t.port = u->port.empty() ? (t.tls ? "443" : "80") : u->port;
  t.host_header = u->HostPort();
  t.target = u->path.empty() ? "/" : u->path;
  if (!u->query.empty()) t.target += "?" + u->query;
  // The proxy comes from the environment, as for every other HTTP client.
  auto proxy = ProxyFor(scheme, u->host);
  if (!proxy.ok()) return proxy.error();
  t.proxy = std::move(*proxy);
  return t;
}

// The client TLS settings: built on the first wss dial, shared by all.
ssl::context& TlsContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
    return c;
  }();
  return *ctx;
}

// One time limit for the whole dial, shared by its steps.
class DialDeadline {
 public:
  explicit DialDeadline(std::chrono::nanoseconds limit) {
    if (limit.count() > 0) at_ = std::chrono::steady_clock::now() + limit;
  }
  // What is left of it for the next step (zero: no limit); none once spent.
  std::optional<std::chrono::nanoseconds> Left() const {
    if (!at_) return std::chrono::nanoseconds(0);
    auto left = *at_ - std::chrono::steady_clock::now();
    if (left.count() <= 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> at_;
};

// Runs one step of a dial on the calling thread, which drives the
// connection's context until the step is done: `start` begins an operation
// and hands its outcome to the callback it is given. A step that outlives
// the dial's time has its socket closed, is waited for, and fails with
// ErrIOTimeout.
using StepDone = std::function<void(base::Error)>;
base::Error RunStep(HostConn::Impl& impl, const DialDeadline& deadline, const std::function<void(StepDone)>& start) {
  auto left = deadline.Left();
  if (!left) return ErrIOTimeout();
  std::optional<base::Error> outcome;
  start([&outcome](base::Error err) { outcome = std::move(err); });
  const bool limited = left->count() > 0;
  const auto until = std::chrono::steady_clock::now() + *left;
  while (!outcome) {
    // The work guard keeps the context from running out of work, so a
    // zero here means the time is up.
    const size_t ran = limited ? impl.ioc.run_one_until(until) : impl.ioc.run_one();
    if (ran == 0) break;
  }
  if (outcome) return std::move(*outcome);
  impl.CloseSocket();
  while (!outcome) impl.ioc.run_one();
  return ErrIOTimeout();
}

// Connects to an address on the calling thread with one blocking call,
// bounded by what is left of the dial's time (the send time-out, which
// Linux applies to connect): a connect on the loopback or a near network
// then costs one system call, where waiting for it through the context
// costs four and a wake-up. The time-out stays on the socket but no longer
// matters: every later operation is asynchronous, on a non-blocking socket.
base::Error ConnectBlocking(HostConn::Impl& impl, const tcp::endpoint& ep, const DialDeadline& deadline) {
  auto& socket = impl.Tcp().socket();
  for (;;) {
    auto left = deadline.Left();
    if (!left) return ErrIOTimeout();
    error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.open(ep.protocol(), ec);
    if (ec) return base::Errorf("connect: %s", ec.message());
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*left).count();
    ::timeval tv{};
    tv.tv_sec = static_cast<time_t>(micros / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    if (micros > 0 && tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(socket.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) break;
    const int e = errno;
    // A signal ends the call with the connect half done: start afresh.
    if (e == EINTR) continue;
    if (e == EINPROGRESS || e == EAGAIN) {
      socket.close(ec);
      return ErrIOTimeout();
    }
    return base::Errorf("connect: %s", error_code(e, boost::system::system_category()).message());
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  return {};
}

// Guarantees: the socket is connected to the first hop (the proxy when one
// is configured, else the host), with small writes sent at once. An address
// written as an IP literal is used as it is, without a name lookup.
base::Error OpenTCP(HostConn::Impl& impl, const DialTarget& t, const DialDeadline& deadline) {
  const std::string& host = t.proxy ? t.proxy->host : t.host;
  const std::string& port = t.proxy ? t.proxy->port : t.port;
  auto connected = [&impl](const StepDone& done) {
    return [&impl, done](error_code ec, auto&&...) {
      if (ec) return done(base::Errorf("connect: %s", ec.message()));
      error_code ignored;
      impl.Tcp().socket().set_option(tcp::no_delay(true), ignored);
      done({});
    };
  };
  error_code literal_ec;
  const auto address = asio::ip::make_address(host, literal_ec);
  unsigned long port_number = std::strtoul(port.c_str(), nullptr, 10);
  if (!literal_ec && port_number > 0 && port_number <= 65535) {
    const tcp::endpoint ep(address, static_cast<unsigned short>(port_number));
    return ConnectBlocking(impl, ep, deadline);
  }
  return RunStep(impl, deadline, [&](StepDone done) {
    impl.resolver.async_resolve(host, port, [&impl, &t, done, connected](error_code ec, tcp::resolver::results_type results) {
      if (ec) return done(base::Errorf("lookup %s: %s", t.host, ec.message()));
      impl.Tcp().async_connect(results, connected(done));
    });
  });
}

// Guarantees: with a proxy, the stream now leads to the host's port (the
// proxy answered the CONNECT with 200 and nothing of its answer is left
// unread); without one, nothing changes.
base::Error TunnelThroughProxy(HostConn::Impl& impl, const DialTarget& t, const DialDeadline& deadline) {
  if (!t.proxy) return {};
  std::string authority = t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + t.port : t.host + ":" + t.port;
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!t.proxy->auth.empty()) req.set(http::field::proxy_authorization, t.proxy->auth);
  if (base::Error err = RunStep(impl, deadline, [&](StepDone done) {
        http::async_write(impl.Tcp(), req, [done](error_code ec, size_t) {
          done(ec ? base::Errorf("proxyconnect tcp: %s", ec.message()) : base::Error());
        });
      }))
    return err;
  http::response_parser<http::empty_body> res;
  res.skip(true);  // a CONNECT answer has no body
  beast::flat_buffer buf;
  if (base::Error err = RunStep(impl, deadline, [&](StepDone done) {
        http::async_read_header(impl.Tcp(), buf, res, [done](error_code ec, size_t) {
          done(ec ? base::Errorf("proxyconnect tcp: %s", ec.message()) : base::Error());
        });
      }))
    return err;
  if (int status = res.get().result_int(); status != 200) return base::Errorf("proxyconnect: proxy answered %d", status);
  return {};
}

// Guarantees: for wss, a TLS session with the host whose certificate chain
// verifies against the system's trust store and names the host; for ws,
// nothing changes.
base::Error StartTLS(HostConn::Impl& impl, const DialTarget& t, const DialDeadline& deadline) {
  if (!t.tls) return {};
  return RunStep(impl, deadline, [&](StepDone done) {
    impl.TlsHandshake(t.host, [done](error_code ec) { done(ec ? base::Errorf("tls: %s", ec.message()) : base::Error()); });
  });
}

// Guarantees: the host accepted the upgrade (101), so the stream carries
// websocket messages from here on, with no time limit left over from the
// dial.
base::Error Upgrade(HostConn::Impl& impl, const DialTarget& t, const DialDeadline& deadline) {
  http::response<http::string_body> res;
  return RunStep(impl, deadline, [&](StepDone done) {
    impl.WsHandshake(t.host_header, t.target, &res, [&res, done](error_code ec) {
      int status = res.result_int();
      if (ec && status != 0 && status != 101) return done(base::Errorf("websocket: bad handshake (HTTP %d)", status));
      done(ec ? FromCode(ec) : base::Error());
    });
  });
}

}  // namespace

std::string ProxyForURL(const std::string& scheme, const std::string& host,
                        const std::function<std::string(const std::string&)>& getenv) {
  if (IsLoopbackHost(host)) return "";
  auto env = [&](const char* upper, const char* lower) {
    std::string v = getenv(upper);
    return v.empty() ? getenv(lower) : v;
  };
  std::string proxy = scheme == "wss" ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  std::string no_proxy = env("NO_PROXY", "no_proxy");
  std::string h = base::Lower(host);
  size_t i = 0;
  while (i <= no_proxy.size()) {
    size_t j = no_proxy.find(',', i);
    if (j == std::string::npos) j = no_proxy.size();
    std::string entry = base::Lower(no_proxy.substr(i, j - i));
    i = j + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return "";
    if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                         entry.find(':') == colon)
      entry = entry.substr(0, colon);
    if (entry.front() == '.') entry = entry.substr(1);
    if (h == entry || (h.size() > entry.size() && h.ends_with("." + entry))) return "";
  }
  return proxy;
}

HostConn::HostConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostConn::~HostConn() { impl_->StopThread(); }

base::Result<HostConnPtr> HostConn::Dial(const std::string& url, const DialOptions& options) {
  auto target = ParseDialTarget(url);
  if (!target.ok()) return target.error();
  std::unique_ptr<Impl> impl;
  if (target->tls) impl = std::make_unique<TlsImpl>(TlsContext());
  else impl = std::make_unique<PlainImpl>();
  impl->SetHeaders(options.headers);

  const DialDeadline deadline(options.timeout);
  base::Error err = OpenTCP(*impl, *target, deadline);
  if (!err) err = TunnelThroughProxy(*impl, *target, deadline);
  if (!err) err = StartTLS(*impl, *target, deadline);
  if (!err) err = Upgrade(*impl, *target, deadline);
  if (err) {
    impl->StopThread();
    return err;
  }
  return std::make_shared<HostConn>(std::move(impl));
}

base::Result<std::string> HostConn::Read(std::chrono::nanoseconds limit) {
  Impl* ip = impl_.get();
  return RunWithLimit<std::string>(*ip, limit, [ip](std::promise<base::Result<std::string>>& p) {
    ip->AsyncRead([&p](error_code ec, std::string msg, std::optional<websocket::close_reason> cr) {
      if (cr) p.set_value(PeerCloseError(cr->code, std::string(cr->reason.c_str())));
      else if (ec) p.set_value(FromCode(ec));
      else p.set_value(std::move(msg));
    });
  });
}

base::Error HostConn::WriteText(std::string_view bytes, std::chrono::nanoseconds limit) {
  Impl* ip = impl_.get();
  auto r = RunWithLimit<bool>(*ip, limit, [ip, bytes](std::promise<base::Result<bool>>& p) {
    ip->AsyncWrite(bytes, [&p](error_code ec) {
      if (ec) p.set_value(FromCode(ec));
      else p.set_value(true);
    });
  });
  return r.ok() ? base::Error() : r.error();
}

base::Error HostConn::WritePing(std::chrono::nanoseconds limit) {
  Impl* ip = impl_.get();
  auto r = RunWithLimit<bool>(*ip, limit, [ip](std::promise<base::Result<bool>>& p) {
    ip->AsyncPing([&p](error_code ec) {
      if (ec) p.set_value(FromCode(ec));
      else p.set_value(true);
    });
  });
  return r.ok() ? base::Error() : r.error();
}

std::chrono::nanoseconds HostConn::SinceHeard() const {
  const std::chrono::steady_clock::duration last(impl_->heard.load());
  return std::chrono::steady_clock::now().time_since_epoch() - last;
}

base::Error HostConn::WriteClose(int code, const std::string& reason, std::chrono::nanoseconds limit) {
  Impl* ip = impl_.get();
  auto r = RunWithLimit<bool>(*ip, limit, [ip, code, reason](std::promise<base::Result<bool>>& p) {
    ip->AsyncClose(code, reason, [&p](error_code ec) {
      if (ec) p.set_value(FromCode(ec));
      else p.set_value(true);
    });
  });
  return r.ok() ? base::Error() : r.error();
}

void HostConn::Close() { impl_->CloseFromAnyTask(); }

}  // namespace corund::daemon
