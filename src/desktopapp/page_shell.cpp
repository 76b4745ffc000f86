/*
 * Serves the page over loopback HTTP. An accept thread takes connections only from this user and
 * hands each one to its own task. That task reads requests in a keep-alive loop and routes each
 * one to a file, the launch-key redirect, a bound method call, or a long-lived event stream. The
 * connection set, launch keys, event window and open-stream count are shared and guarded by mu_.
 * The destructor wakes and joins the accept thread first, then cuts every connection and waits for
 * their tasks before the sockets are closed.
 */
#include "desktopapp/page_shell.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "desktopapp/shell_runtime.h"
#include "platform/loopback_listener.h"
#include "platform/peer_uid.h"
#include "platform/poll_stream.h"

namespace desktopapp {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Carries secret_: set by the launch redirect and compared on every /shell/ request.
constexpr const char* kCookieName = "kelvane_shell";
// A request, or the wait for the next one on a kept-alive connection.
constexpr auto kReadLimit = std::chrono::seconds(30);
constexpr auto kWriteLimit = std::chrono::seconds(10);
// 64 KiB. Beast's parser fails on a larger header, and the read error ends the connection.
constexpr size_t kMaxHeaderBytes = 64 << 10;
// The largest call the page makes is a permission view.
constexpr size_t kMaxBodyBytes = 1 << 20;
// Connections past this count are closed at accept, before anything is read.
constexpr size_t kMaxConnections = 32;
// Events older than the newest 256 are dropped from the window that streams read from.
constexpr size_t kKeptEvents = 256;
// At the cap, NewWindowURL drops the key that sorts first in the map, whatever its age.
constexpr size_t kMaxLaunchKeys = 16;
constexpr auto kLaunchKeyLife = std::chrono::minutes(2);
// An idle event stream gets a comment this often, so a gone page is noticed.
constexpr auto kHeartbeat = std::chrono::seconds(15);
// How soon a page that went away (its window closed) is noticed.
constexpr auto kGoneCheck = std::chrono::milliseconds(250);

// Whether the peer has closed its side: a page sends nothing more on its
// event stream, so anything readable there is its end.
bool PeerGone(int fd) {
  // POLLRDHUP reports that the peer shut down its writing side. A zero timeout makes this a check
  // rather than a wait.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  // Any returned bit counts, including POLLHUP and POLLERR, which poll reports even when not asked
  // for.
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

// Fresh random bytes as hex; empty when the random source fails.
std::string RandomHex(size_t bytes) {
  // For example, 32 bytes become 64 hex characters.
  std::string raw = base::RandomBytes(bytes);
  return raw.empty() ? std::string() : base::HexEncode(raw);
}

bool SameSecret(std::string_view a, std::string_view b) {
  // An empty expected value never matches, and ConstantTimeEqual keeps the comparison time from
  // revealing how much of a guess was right.
  return !a.empty() && base::ConstantTimeEqual(a, b);
}

// Splits the Cookie header on ';' and trims each part; the first part whose name matches wins. For
// example, "a=1; b=xy" with name "b" gives "xy". The value is neither unquoted nor decoded.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = base::TrimSpace(header.substr(0, semi));
    // With no ';' left, the header becomes empty and the loop ends after this part.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
  }
  return {};
}

// Looks only after the first '?' and splits on '&'. The first match wins and nothing is
// percent-decoded. For example, "/?k=ab&x=1" with key "k" gives "ab", and a target without '?'
// gives empty.
std::string QueryValue(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
  }
  return {};
}

using Response = http::response<http::string_body>;

Response Plain(http::status status, std::string body, unsigned version, bool keep_alive) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  // Sets Content-Length from the body.
  res.prepare_payload();
  return res;
}

}  // namespace

// One accepted socket, shared by its serving task and the destructor. The mutex and the closed
// flag keep CutShort from calling shutdown on a descriptor number that Close has already released
// and that may have been reused. shutdown wakes a blocked read or write while leaving the
// descriptor for the serving task to close.
struct PageShell::Conn {
  explicit Conn(int fd) : fd(fd) {}
  const int fd;
  std::mutex mu;
  bool closed = false;
  void CutShort() {
    std::lock_guard<std::mutex> lock(mu);
    if (!closed) ::shutdown(fd, SHUT_RDWR);
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu);
    if (!closed) ::close(fd);
    closed = true;
  }
};

// secret_ is 32 random bytes as hex, or empty when the random source fails; Start refuses an empty
// secret.
PageShell::PageShell(int listen_fd, int wake_fd, uint16_t port, std::map<std::string, PageFile> files,
                     std::map<std::string, BoundMethod> methods)
    : listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      port_(port),
      secret_(RandomHex(32)),
      files_(std::move(files)),
      methods_(std::move(methods)) {}

base::Result<std::unique_ptr<PageShell>> PageShell::Start(std::map<std::string, PageFile> files,
                                                          std::map<std::string, BoundMethod> methods) {
  // Supplies the listening socket, an eventfd used to wake the accept thread, and the chosen port.
  auto listener = platform::ListenOnLoopback();
  if (!listener.ok()) return listener.error();
  std::unique_ptr<PageShell> shell(
      new PageShell(listener->listen_fd, listener->wake_fd, listener->port, std::move(files), std::move(methods)));
  // Returning here destroys the shell before any accept thread exists. The destructor then skips
  // the join and still closes both descriptors.
  if (shell->secret_.empty()) return base::Error::New("page shell: no random secret");
  // The raw pointer stays valid because the destructor joins this thread before any member is
  // destroyed.
  shell->accept_thread_ = std::thread([s = shell.get()] { s->AcceptLoop(); });
  return shell;
}

PageShell::~PageShell() {
  uint64_t one = 1;
  // Writing 1 makes the eventfd readable, and AcceptLoop returns when it sees that.
  if (::write(wake_fd_, &one, sizeof one) < 0) {
    // An eventfd write fails only on overflow; the accept task is then woken already.
  }
  // Joined before stopping_ is set and connections are cut, so no new connection can be added
  // after the cut.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // stopping_ and the shutdowns happen under one lock: a connection registered later cannot
    // exist, and streams see stopping_ once notified.
    for (const auto& c : conns_) c->CutShort();
  }
  events_cv_.notify_all();
  // Every ServeConn must have returned before the descriptors and members it uses go away.
  tasks_.Cancel();
  tasks_.Wait();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

// The port is widened to int to match %d.
std::string PageShell::Origin() const { return base::Sprintf("http://127.0.0.1:%d", static_cast<int>(port_)); }

std::string PageShell::NewWindowURL() {
  std::string key = RandomHex(16);
  std::lock_guard<std::mutex> lock(mu_);
  auto now = Clock::now();
  // Keys whose expiry lies before now are purged before the cap is checked.
  std::erase_if(launch_keys_, [&](const auto& kv) { return kv.second < now; });
  while (launch_keys_.size() >= kMaxLaunchKeys) launch_keys_.erase(launch_keys_.begin());
  // A key expires two minutes after it is issued.
  launch_keys_[key] = now + kLaunchKeyLife;
  return Origin() + "/?k=" + key;
}

// The key is erased whether fresh or expired, so each key admits at most one window. An expiry
// exactly equal to now still counts as fresh.
bool PageShell::TakeLaunchKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = launch_keys_.find(key);
  if (it == launch_keys_.end()) return false;
  bool fresh = it->second >= Clock::now();
  launch_keys_.erase(it);
  return fresh;
}

void PageShell::Emit(const std::string& name, const std::string& data) {
  base::json::Value head = base::json::Value::object();
  head["name"] = name;
  // The data is already JSON: spliced in rather than parsed again.
  std::string payload = "{\"name\":" + base::json::Dump(head["name"]) + ",\"data\":" + data + "}";
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Sequence numbers start at 0 and only grow, so streams compare them to find what they have
    // not yet sent.
    events_.emplace_back(next_event_++, std::move(payload));
    while (events_.size() > kKeptEvents) events_.pop_front();
  }
  // Wakes every open stream, not just one.
  events_cv_.notify_all();
}

void PageShell::OnPagesChanged(std::function<void(int open)> changed) {
  std::lock_guard<std::mutex> lock(mu_);
  // StreamEvents copies the callback under the lock and calls it outside, so replacing it here
  // never races a call.
  pages_changed_ = std::move(changed);
}

void PageShell::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake descriptor is checked first, so a waiting connection cannot delay a stop.
    if (fds[1].revents != 0) return;
    // SOCK_CLOEXEC keeps the socket from leaking into child processes.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      pollfd wake{wake_fd_, POLLIN, 0};
      ::poll(&wake, 1, 100);  // out of descriptors and the like: no spin
      continue;
    }
    // Any local user can reach a loopback port: only this user's programs
    // are answered, whatever they send.
    if (auto owner = platform::LoopbackPeerUID(fd); !owner.ok() || *owner != ::geteuid()) {
      ::close(fd);
      continue;
    }
    // Shared between conns_ and the task, so the Conn lives until both have let it go.
    auto conn = std::make_shared<Conn>(fd);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (conns_.size() >= kMaxConnections) {
        conn->Close();
        continue;
      }
      conns_.insert(conn);
    }
    // When Spawn refuses, the registration is undone so the destructor does not wait on a
    // connection no task owns.
    if (!tasks_.Spawn("page connection", [this, conn] { ServeConn(conn); })) {
      std::lock_guard<std::mutex> lock(mu_);
      conns_.erase(conn);
      conn->Close();
    }
  }
}

// Always produces a JSON body for a 200 answer: {"result":...} on success or {"error":"..."}
// otherwise. Missing or null args become []. A method's empty result becomes null, and any other
// result is spliced in as it is, so {"name":"a.B","args":[1]} returning "2" gives {"result":2}.
std::string PageShell::CallBody(const std::string& request_body) const {
  auto fail = [](const std::string& text) {
    base::json::Value v = base::json::Value::object();
    v["error"] = text;
    return base::json::Dump(v);
  };
  auto parsed = base::json::Parse(request_body);
  if (!parsed.ok() || !parsed->is_object()) return fail("shell: a call is a JSON object {name, args}");
  auto name = parsed->find("name");
  if (name == parsed->end() || !name->is_string()) return fail("shell: a call needs a name");
  base::json::Value args = base::json::Value::array();
  if (auto a = parsed->find("args"); a != parsed->end() && !a->is_null()) {
    if (!a->is_array()) return fail("shell: a call's args are a list");
    args = *a;
  }
  auto method = methods_.find(name->get<std::string>());
  if (method == methods_.end()) return fail("shell: no bound method " + name->get<std::string>());
  // The method runs synchronously on this connection's task, so a slow method holds only this
  // connection.
  auto result = method->second(args);
  if (!result.ok()) return fail(result.error().Message());
  return "{\"result\":" + (result->empty() ? std::string("null") : *result) + "}";
}

void PageShell::ServeConn(const std::shared_ptr<Conn>& conn) {
  platform::PollStream stream(conn->fd);
  // The buffer outlives each parser, so bytes of a pipelined next request are kept.
  beast::flat_buffer buffer;
  // Compared exactly, so a Host such as "localhost:PORT" is refused.
  const std::string host = base::Sprintf("127.0.0.1:%d", static_cast<int>(port_));
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    beast::error_code ec;
    // The limit covers both the idle wait between requests and the read itself.
    stream.ExpiresAfter(kReadLimit);
    http::read(stream, buffer, parser, ec);
    // A timeout, a limit being exceeded, a parse error or the peer closing all end the connection.
    if (ec) break;
    auto& req = parser.get();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    bool keep = req.keep_alive();
    Response res;
    bool events = false;
    // A page of another name (DNS rebinding) never reaches anything here.
    auto header = [&req](http::field f) { return std::string(req[f]); };
    if (header(http::field::host) != host) {
      res = Plain(http::status::forbidden, "forbidden\n", req.version(), false);
    } else if (base::HasPrefix(path, "/shell/")) {
      std::string origin = header(http::field::origin);
      std::string content_type = header(http::field::content_type);
      // Keeps only the media type. For example, "Application/JSON; charset=utf-8" becomes
      // "application/json". Requiring that type means a plain cross-site form post cannot reach a
      // method.
      std::string type = base::Lower(base::TrimSpace(std::string_view(content_type).substr(0, content_type.find(';'))));
      bool allowed = SameSecret(CookieValue(header(http::field::cookie), kCookieName), secret_) &&
                     (origin.empty() || origin == Origin());
      if (!allowed) {
        res = Plain(http::status::forbidden, "forbidden\n", req.version(), false);
      } else if (path == "/shell/call") {
        if (req.method() != http::verb::post) res = Plain(http::status::method_not_allowed, "POST only\n", req.version(), keep);
        else if (type != "application/json") res = Plain(http::status::forbidden, "forbidden\n", req.version(), false);
        else {
          res = Response{http::status::ok, req.version()};
          res.set(http::field::content_type, "application/json");
          res.body() = CallBody(req.body());
          res.keep_alive(keep);
          res.prepare_payload();
        }
      } else if (path == "/shell/runtime.js" && req.method() == http::verb::get) {
        res = Response{http::status::ok, req.version()};
        res.set(http::field::content_type, "text/javascript; charset=utf-8");
        res.body() = std::string(kShellRuntimeJS);
        res.keep_alive(keep);
        res.prepare_payload();
      } else if (path == "/shell/events" && req.method() == http::verb::get) {
        events = true;
      } else {
        res = Plain(http::status::not_found, "not found\n", req.version(), keep);
      }
    } else if (path == "/" && target != "/" && !QueryValue(target, "k").empty()) {
      if (!TakeLaunchKey(QueryValue(target, "k"))) {
        res = Plain(http::status::forbidden, "this window link was used or expired; open Kelvane from the tray\n",
                    req.version(), false);
      } else {
        // A 303 to "/" drops the key from the address bar while setting the cookie; the browser's
        // follow-up GET then loads the index with the cookie attached.
        res = Response{http::status::see_other, req.version()};
        res.set(http::field::location, "/");
        res.set(http::field::set_cookie, std::string(kCookieName) + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict");
        res.keep_alive(keep);
        res.prepare_payload();
      }
    } else if (req.method() == http::verb::get || req.method() == http::verb::head) {
      auto file = files_.find(path == "/" ? "/index.html" : path);
      if (file == files_.end()) res = Plain(http::status::not_found, "not found\n", req.version(), keep);
      else {
        res = Response{http::status::ok, req.version()};
        res.set(http::field::content_type, file->second.content_type);
        // no-store keeps every file from being served from the browser's cache.
        res.set(http::field::cache_control, "no-store");
        res.body() = file->second.body;
        res.keep_alive(keep);
        res.prepare_payload();
      }
    } else {
      res = Plain(http::status::method_not_allowed, "method not allowed\n", req.version(), keep);
    }
    if (events) {
      // The stream writes its own head and owns the connection until it ends, and the connection
      // is closed afterwards.
      StreamEvents(conn);
      break;
    }
    // Set on every answer except the event stream, so no other page can frame these.
    res.set(http::field::x_frame_options, "DENY");
    stream.ExpiresAfter(kWriteLimit);
    http::write(stream, res, ec);
    // Every 403 was built with keep_alive false, so a refused request always ends the connection.
    if (ec || !res.keep_alive()) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Removed under mu_ before closing; CutShort also checks closed, so either order is safe
    // against the destructor.
    conns_.erase(conn);
  }
  conn->Close();
}

// Writes a raw HTTP/1.1 head with Connection: close, then frames of server-sent events. Returns
// true only when the shell is stopping, and false when the peer has gone or a write fails.
bool PageShell::StreamEvents(const std::shared_ptr<Conn>& conn) {
  platform::PollStream stream(conn->fd);
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  // The stream starts at the events emitted after the request came, taken
  // before the answer's head: a page that hears the head and then causes an
  // event must see it.
  uint64_t next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    next = next_event_;
  }
  beast::error_code ec;
  stream.ExpiresAfter(kWriteLimit);
  beast::net::write(stream, beast::net::buffer(head), ec);
  if (ec) return false;
  // One more page listening, until this returns.
  auto count = [this](int delta) {
    std::function<void(int)> changed;
    int open;
    {
      std::lock_guard<std::mutex> lock(mu_);
      open = pages_ += delta;
      changed = pages_changed_;
    }
    if (changed) changed(open);
  };
  count(+1);
  // The destructor lowers the count on every way out of the loop.
  struct Leave {
    std::function<void(int)> count;
    ~Leave() { count(-1); }
  } leave{count};
  auto last_write = std::chrono::steady_clock::now();
  for (;;) {
    std::string out;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Waits at most 250 ms, waking early on a new event or on stop, so a gone peer is noticed
      // within that time.
      events_cv_.wait_for(lock, kGoneCheck, [&] { return stopping_ || next_event_ > next; });
      if (stopping_) return true;
      // For example, with next at 5 and events 3 to 7 kept, events 5, 6 and 7 are written as
      // "data: ...\n\n" frames and next becomes 8.
      for (const auto& [seq, payload] : events_) {
        if (seq < next) continue;
        out += "data: " + payload + "\n\n";
      }
      // Events that fell out of the kept window are lost to a page this slow.
      next = next_event_;
    }
    if (out.empty()) {
      if (PeerGone(conn->fd)) return false;
      if (std::chrono::steady_clock::now() - last_write < kHeartbeat) continue;
      // A line starting with ':' is a comment in server-sent events; EventSource ignores it, but
      // the write still shows whether the peer is there.
      out = ": keep-alive\n\n";
    }
    last_write = std::chrono::steady_clock::now();
    stream.ExpiresAfter(kWriteLimit);
    beast::net::write(stream, beast::net::buffer(out), ec);
    // A failed or timed-out write ends the stream.
    if (ec) return false;
  }
}

}  // namespace desktopapp
