#include "daemon/connection_ws.h"

#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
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

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsLoopbackHost(const std::string& host) {
  std::string h = Lower(host);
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

// The text of a close the peer sent: code, its name when it has one, reason.
base::Error PeerCloseError(const websocket::close_reason& cr) {
  int code = cr.code;
  std::string reason(cr.reason.c_str());
  const char* name = CloseCodeName(code);
  std::string head = name ? base::Sprintf("websocket: close %d (%s)", code, name) : base::Sprintf("websocket: close %d", code);
  return base::Error::New(reason.empty() ? head : head + ": " + reason);
}

base::Error FromCode(const error_code& ec) {
  if (ec == websocket::error::closed) return base::Error::New("websocket: close 1005 (no status)");
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return base::Error::New("use of closed network connection");
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return base::Error::New("unexpected EOF");
  return base::Error::New(ec.message());
}

}  // namespace

struct HostConn::Impl {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  tcp::resolver resolver{ioc};
  beast::flat_buffer rbuf;

  Impl() : work(asio::make_work_guard(ioc)) {}
  virtual ~Impl() = default;

  void StartThread() {
    thread = std::thread([this] { ioc.run(); });
  }
  void StopThread() {
    asio::post(ioc, [this] { CloseSocket(); });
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
  std::string h = Lower(host);
  size_t i = 0;
  while (i <= no_proxy.size()) {
    size_t j = no_proxy.find(',', i);
    if (j == std::string::npos) j = no_proxy.size();
    std::string entry = Lower(no_proxy.substr(i, j - i));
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
  auto u = ParseURL(url);
  if (!u.ok()) return u.error();
  std::string scheme = Lower(u->scheme);
  if (scheme != "ws" && scheme != "wss") return base::Errorf("websocket: bad scheme %q", u->scheme);
  bool tls = scheme == "wss";
  std::string port = u->port.empty() ? (tls ? "443" : "80") : u->port;
  std::string host_header = u->HostPort();
  std::string target = u->path.empty() ? "/" : u->path;
  if (!u->query.empty()) target += "?" + u->query;

  // The proxy comes from the environment, as for every other HTTP client.
  std::optional<ProxyTarget> proxy;
  std::string proxy_url = ProxyForURL(scheme, u->host, [](const std::string& k) {
    const char* v = std::getenv(k.c_str());
    return v ? std::string(v) : std::string();
  });
  if (!proxy_url.empty()) {
    if (proxy_url.find("://") == std::string::npos) proxy_url = "http://" + proxy_url;
    auto p = ParseURL(proxy_url);
    if (!p.ok()) return base::Errorf("proxy %q: %w", WithoutQuery(proxy_url), p.error());
    if (Lower(p->scheme) != "http") return base::Errorf("proxy scheme %q not supported", p->scheme);
    ProxyTarget t{p->host, p->port.empty() ? "80" : p->port, {}};
    if (!p->userinfo.empty()) {
      size_t colon = p->userinfo.find(':');
      std::string user = ParseQuery("u=" + p->userinfo.substr(0, colon))["u"];
      std::string pass = colon == std::string::npos ? "" : ParseQuery("p=" + p->userinfo.substr(colon + 1))["p"];
      t.auth = "Basic " + base::Base64Encode(user + ":" + pass);
    }
    proxy = t;
  }

  std::unique_ptr<Impl> impl;
  if (tls) {
    // Loading the trust store is slow; only wss dials pay for it, once.
    static ssl::context* tls_ctx = [] {
      auto* ctx = new ssl::context(ssl::context::tls_client);
      ctx->set_default_verify_paths();
      ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1);
      return ctx;
    }();
    impl = std::make_unique<TlsImpl>(*tls_ctx);
  } else {
    impl = std::make_unique<PlainImpl>();
  }
  impl->SetHeaders(options.headers);
  impl->StartThread();
  Impl* ip = impl.get();

  // The steps of a dial, chained on the io thread.
  struct DialState {
    Impl* impl;
    std::string host, port, host_header, target;
    std::optional<ProxyTarget> proxy;
    http::request<http::empty_body> connect_req;
    std::optional<http::response_parser<http::empty_body>> connect_res;
    beast::flat_buffer buf;
    http::response<http::string_body> ws_res;
    std::promise<base::Result<bool>>* done;
  };
  auto st = std::make_shared<DialState>();
  st->impl = ip;
  st->host = u->host;
  st->port = port;
  st->host_header = host_header;
  st->target = target;
  st->proxy = proxy;

  auto result = RunWithLimit<bool>(*ip, options.timeout, [st](std::promise<base::Result<bool>>& p) {
    st->done = &p;
    auto fail = [st](base::Error err) { st->done->set_value(std::move(err)); };
    auto ws_step = [st, fail] {
      st->impl->WsHandshake(st->host_header, st->target, &st->ws_res, [st, fail](error_code ec) {
        int status = st->ws_res.result_int();
        if (ec && status != 0 && status != 101) {
          fail(base::Errorf("websocket: bad handshake (HTTP %d)", status));
          return;
        }
        if (ec) {
          fail(FromCode(ec));
          return;
        }
        st->done->set_value(true);
      });
    };
    auto tls_step = [st, fail, ws_step] {
      st->impl->TlsHandshake(st->host, [fail, ws_step](error_code ec) {
        if (ec) {
          fail(base::Errorf("tls: %s", ec.message()));
          return;
        }
        ws_step();
      });
    };
    auto proxy_step = [st, fail, tls_step] {
      if (!st->proxy) {
        tls_step();
        return;
      }
      std::string authority = st->host.find(':') != std::string::npos ? "[" + st->host + "]:" + st->port
                                                                       : st->host + ":" + st->port;
      st->connect_req = {http::verb::connect, authority, 11};
      st->connect_req.set(http::field::host, authority);
      if (!st->proxy->auth.empty()) st->connect_req.set(http::field::proxy_authorization, st->proxy->auth);
      http::async_write(st->impl->Tcp(), st->connect_req, [st, fail, tls_step](error_code ec, size_t) {
        if (ec) {
          fail(base::Errorf("proxyconnect tcp: %s", ec.message()));
          return;
        }
        st->connect_res.emplace();
        st->connect_res->skip(true);  // a CONNECT answer has no body
        http::async_read_header(st->impl->Tcp(), st->buf, *st->connect_res, [st, fail, tls_step](error_code ec, size_t) {
          if (ec) {
            fail(base::Errorf("proxyconnect tcp: %s", ec.message()));
            return;
          }
          int status = st->connect_res->get().result_int();
          if (status != 200) {
            fail(base::Errorf("proxyconnect: proxy answered %d", status));
            return;
          }
          tls_step();
        });
      });
    };
    std::string rhost = st->proxy ? st->proxy->host : st->host;
    std::string rport = st->proxy ? st->proxy->port : st->port;
    st->impl->resolver.async_resolve(rhost, rport, [st, fail, proxy_step](error_code ec, tcp::resolver::results_type results) {
      if (ec) {
        fail(base::Errorf("lookup %s: %s", st->host, ec.message()));
        return;
      }
      st->impl->Tcp().async_connect(results, [fail, proxy_step](error_code ec, const tcp::endpoint&) {
        if (ec) {
          fail(base::Errorf("connect: %s", ec.message()));
          return;
        }
        proxy_step();
      });
    });
  });
  if (!result.ok()) {
    impl->StopThread();
    return result.error();
  }
  return std::make_shared<HostConn>(std::move(impl));
}

base::Result<std::string> HostConn::Read(std::chrono::nanoseconds limit) {
  Impl* ip = impl_.get();
  return RunWithLimit<std::string>(*ip, limit, [ip](std::promise<base::Result<std::string>>& p) {
    ip->AsyncRead([&p](error_code ec, std::string msg, std::optional<websocket::close_reason> cr) {
      if (cr) p.set_value(PeerCloseError(*cr));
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

void HostConn::Close() {
  Impl* ip = impl_.get();
  asio::post(ip->ioc, [ip] { ip->CloseSocket(); });
}

}  // namespace corund::daemon
