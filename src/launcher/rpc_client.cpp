/*
 * Drains a daemon's standard output on one thread and routes its JSON-RPC lines on another,
 * passing each line through a one-line slot guarded by line_mu_ and line_cv_. The router turns a
 * line with a method into a queued notification, and a line with an id into a reply that completes
 * the future Expect registered for that id. Close raises done_, wakes the reader's poll through
 * the wake pipe and joins both threads before closing the output. eof_ is raised only when the
 * reading ends on its own.
 */
#include "launcher/rpc_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/json.h"

namespace launcher {
namespace {

// "2006/01/02 15:04:05 " in front, as the process's plain logger writes.
void LogToStderr(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::shared_ptr<RPCClient> RPCClient::New(int stdin_fd, int stdout_fd, LogFunc log) {
  std::shared_ptr<RPCClient> c(new RPCClient(stdin_fd, stdout_fd, log ? std::move(log) : LogFunc(LogToStderr)));
  // The threads hold a raw pointer; the destructor runs Close, which joins both threads before the
  // object is gone.
  c->reader_ = std::thread([raw = c.get()] { raw->ReadLoop(); });
  c->router_ = std::thread([raw = c.get()] { raw->RouteLoop(); });
  return c;
}

RPCClient::RPCClient(int stdin_fd, int stdout_fd, LogFunc log)
    : stdin_fd_(stdin_fd), stdout_fd_(stdout_fd), log_(std::move(log)) {
  // If the pipe cannot be made, both ends stay -1 and ReadLoop polls the output alone.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

RPCClient::~RPCClient() { Close(); }

void RPCClient::ReadLoop() {
  std::string buf;
  buf.reserve(kRPCFirstLineBuffer);
  std::string chunk(kRPCFirstLineBuffer, '\0');
  bool stopped_by_close = false;  // Close raised done: the reading just stops
  auto hand_over = [&](std::string line) {
    std::unique_lock<std::mutex> lock(line_mu_);
    // The slot holds a single line, so the reader waits until the router has taken the previous
    // one. A raised done_ releases the wait, and the line is dropped.
    line_cv_.wait(lock, [&] { return !line_ || done_.Raised(); });
    if (done_.Raised()) return false;
    line_ = std::move(line);
    line_cv_.notify_all();
    return true;
  };
  for (;;) {
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (done_.Raised()) {
      stopped_by_close = true;
      break;
    }
    if (n < 0) break;
    ssize_t got = ::read(stdout_fd_, chunk.data(), chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;  // end of output or a read failure
    buf.append(chunk.data(), static_cast<size_t>(got));
    bool too_long = false;
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      size_t len = nl - start;
      // A line ending in "\r\n" loses both characters, and the length checked against kRPCMaxLine
      // excludes them.
      if (len > 0 && buf[nl - 1] == '\r') --len;
      if (len > kRPCMaxLine) {
        too_long = true;
        break;
      }
      if (!hand_over(buf.substr(start, len))) {
        stopped_by_close = true;
        break;
      }
    }
    if (stopped_by_close) break;
    buf.erase(0, start);
    // Complete lines are erased and the unfinished tail is kept for the next read. Reading ends on
    // a line over kRPCMaxLine, or on a tail that grows past it without a newline.
    if (too_long || buf.size() > kRPCMaxLine) break;
  }
  // The router ends the reading once it has routed the lines handed over
  // before the end (unless Close stopped it).
  std::lock_guard<std::mutex> lock(line_mu_);
  reading_over_ = true;
  line_cv_.notify_all();
}

void RPCClient::RouteLoop() {
  for (;;) {
    std::string line;
    {
      std::unique_lock<std::mutex> lock(line_mu_);
      // done_ is tested first, so after Close the router returns without routing a held line and
      // without raising eof_.
      line_cv_.wait(lock, [&] { return line_ || reading_over_ || done_.Raised(); });
      if (done_.Raised()) return;
      if (!line_) break;
      line = std::move(*line_);
      line_.reset();
      line_cv_.notify_all();
    }
    Route(line);
  }
  CloseNotifications();
  std::lock_guard<std::mutex> lock(mu_);
  eof_.Raise();
}

void RPCClient::Route(const std::string& line) {
  auto doc = base::json::Parse(line);
  if (!doc.ok() || !doc->is_object()) return;
  auto text = [&](const char* key) { return base::json::StringMember(*doc, key); };
  auto raw = [&](const char* key) {
    auto it = doc->find(key);
    return it == doc->end() ? std::string() : base::json::Dump(*it);
  };
  if (std::string method = text("method"); !method.empty()) {
    RouteNotification(std::move(method), raw("params"));
    return;
  }
  std::string id = text("id");
  if (id.empty()) return;
  RPCReply reply{raw("result"), std::nullopt};
  if (auto it = doc->find("error"); it != doc->end() && it->is_object()) {
    RPCError e;
    if (auto c = it->find("code"); c != it->end() && c->is_number_integer()) e.Code = c->get<int64_t>();
    e.Message = base::json::StringMember(*it, "message");
    reply.Err = e;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(id);
  // A reply whose id has no pending entry is dropped, so Expect must be called before the request
  // is sent.
  if (it == pending_.end()) return;
  it->second.set_value(std::move(reply));
  pending_.erase(it);
}

void RPCClient::RouteNotification(std::string method, std::string params) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After Close, or once the router has finished, notifications are dropped silently. Only a
    // full queue produces the log line, written after the lock is released.
    if (closed_ || notifications_closed_) return;
    if (notifications_.size() < kRPCNotificationQueue) {
      notifications_.push_back({std::move(method), std::move(params), std::chrono::system_clock::now()});
      return;
    }
  }
  log_("corund rpc: notification dropped (channel full): method=" + method);
}

void RPCClient::CloseNotifications() {
  std::lock_guard<std::mutex> lock(mu_);
  notifications_closed_ = true;
}

std::deque<Notification> RPCClient::TakeNotifications() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(notifications_, {});
}

bool RPCClient::NotificationsClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notifications_closed_;
}

std::future<RPCReply> RPCClient::Expect(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Register each id once while it is pending. A second call on the same id calls get_future again
  // on the same promise, which std::promise rejects by throwing.
  return pending_[id].get_future();
}

void RPCClient::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    {
      std::lock_guard<std::mutex> lock(line_mu_);
      done_.Raise();
      line_cv_.notify_all();
    }
    // The pipe is non-blocking, so this write never stalls Close; the byte wakes a reader blocked
    // in poll.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    CloseFd(stdin_fd_);
    // The output end is closed once the reader is off it, so that its
    // number cannot be reused under a read still in progress.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    // A call made on the reader or router thread skips joining that thread, since a thread cannot
    // join itself.
    if (router_.joinable() && router_.get_id() != std::this_thread::get_id()) router_.join();
    CloseFd(stdout_fd_);
    CloseNotifications();
    CloseFd(wake_[0]);
    CloseFd(wake_[1]);
  });
}

}  // namespace launcher
