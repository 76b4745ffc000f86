#include "auth/callback_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <optional>

#include "platform/loopback_listener.h"
#include "platform/poll_stream.h"

namespace auth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A whole request, or the wait for the next one on a kept-alive connection.
constexpr auto kReadLimit = std::chrono::seconds(10);
// The answer to a browser on this machine.
constexpr auto kWriteLimit = std::chrono::seconds(10);
// A callback is one GET; anything far larger is not one.
constexpr size_t kMaxHeaderBytes = 64 << 10;
constexpr size_t kMaxBodyBytes = 64 << 10;
// One browser opens a handful; more are refused at once rather than given
// a task each.
constexpr size_t kMaxConnections = 16;
constexpr int kAcceptRetryMs = 100;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path's "%XX" escapes decoded; none when one is malformed.
std::optional<std::string> DecodePath(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = HexDigit(path[i + 1]), lo = HexDigit(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

PageResponse PlainText(int status, std::string body) {
  return PageResponse{status,
                      {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                      std::move(body)};
}

}  // namespace

// One accepted connection; its serving task closes the socket, anyone may
// cut its I/O short.
struct CallbackServer::Conn {
  explicit Conn(int fd, base::Context ctx) : fd(fd), ctx(std::move(ctx)) {}
  const int fd;
  const base::Context ctx;  // the requests' context
  std::mutex mu;
  bool busy = false;      // a request is being handled
  bool stopping = false;  // the server is shutting down: no further request
  bool closed = false;

  // A blocked read or write returns at once.
  void CloseSoon() {
    std::lock_guard<std::mutex> lock(mu);
    if (!closed) ::shutdown(fd, SHUT_RDWR);
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu);
    if (!closed) ::close(fd);
    closed = true;
  }
};

CallbackServer::CallbackServer(int listen_fd, int wake_fd, uint16_t port)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port) {}

base::Result<std::unique_ptr<CallbackServer>> CallbackServer::Listen() {
  auto listener = platform::ListenOnLoopback();
  if (!listener.ok()) return listener.error();
  return std::unique_ptr<CallbackServer>(new CallbackServer(listener->listen_fd, listener->wake_fd, listener->port));
}

CallbackServer::~CallbackServer() {
  Shutdown(std::chrono::milliseconds(0));
  ::close(wake_fd_);
}

void CallbackServer::Serve(std::string path, CallbackHandler handler) {
  path_ = std::move(path);
  handler_ = std::move(handler);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void CallbackServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // interrupted
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors and the like: wait a little rather than spin on
      // a listener that stays readable.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        pollfd wake{wake_fd_, POLLIN, 0};
        ::poll(&wake, 1, kAcceptRetryMs);
      }
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || conns_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    auto conn = std::make_shared<Conn>(fd, tasks_.Context());
    conns_.insert(conn);
    bool started = tasks_.Spawn("sign-in callback connection", [this, conn] {
      ServeConn(conn);
      std::lock_guard<std::mutex> done(mu_);
      conns_.erase(conn);
    });
    if (!started) {
      conns_.erase(conn);
      conn->Close();
    }
  }
}

void CallbackServer::ServeConn(const std::shared_ptr<Conn>& conn) {
  platform::PollStream stream(conn->fd);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    beast::error_code ec;
    stream.ExpiresAfter(kReadLimit);
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    {
      std::lock_guard<std::mutex> lock(conn->mu);
      if (conn->stopping) break;
      conn->busy = true;
    }
    const auto& req = parser.get();
    bool keep_alive = req.keep_alive();
    bool written = false;
    Respond respond = [&](const PageResponse& page) {
      if (written) return;
      written = true;
      http::response<http::string_body> res{static_cast<http::status>(page.Status), req.version()};
      for (const auto& [name, value] : page.Headers) res.set(name, value);
      res.body() = page.Body;
      res.keep_alive(keep_alive);
      res.prepare_payload();
      beast::error_code write_ec;
      stream.ExpiresAfter(kWriteLimit);
      http::write(stream, res, write_ec);
      if (write_ec) keep_alive = false;
    };
    std::string_view target(req.target().data(), req.target().size());
    size_t q = target.find('?');
    auto path = DecodePath(target.substr(0, q));
    if (!path) {
      respond(PlainText(400, "400 Bad Request: malformed path escape\n"));
    } else if (*path != path_) {
      respond(PlainText(404, "404 page not found\n"));
    } else {
      CallbackRequest request{std::string(req.method_string()), *path,
                              ParseForm(q == std::string_view::npos ? std::string_view() : target.substr(q + 1))};
      handler_(request, conn->ctx, respond);
      respond(PlainText(500, "500 Internal Server Error\n"));  // only when the handler answered nothing
    }
    {
      std::lock_guard<std::mutex> lock(conn->mu);
      conn->busy = false;
      if (conn->stopping) keep_alive = false;
    }
    if (!keep_alive) break;
  }
  conn->Close();
}

void CallbackServer::Shutdown(std::chrono::milliseconds grace) {
  std::set<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    stopping_ = true;
  }
  if (accept_thread_.joinable()) {
    uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
      // An eventfd write fails only past its counter's maximum, which one
      // write cannot reach.
    }
    accept_thread_.join();
  }
  ::close(listen_fd_);  // the port is free from here on
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns = conns_;
  }
  // Connections between requests are closed now; those in a handler get
  // the grace period to finish their answer.
  for (const auto& conn : conns) {
    std::lock_guard<std::mutex> lock(conn->mu);
    conn->stopping = true;
    if (!conn->busy && !conn->closed) ::shutdown(conn->fd, SHUT_RDWR);
  }
  if (tasks_.Join(grace)) return;
  tasks_.Cancel();  // ends the handlers' requests
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns = conns_;
  }
  for (const auto& conn : conns) conn->CloseSoon();
  tasks_.Wait();
}

}  // namespace auth
