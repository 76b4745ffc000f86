// The desktop's end of a daemon's standard output. The daemon's line-based
// JSON-RPC face writes there; the reader drains it from the daemon's start
// to its end, so the daemon never blocks on a full pipe, keeps up to 16
// notifications and hands replies to a waiting request by id.
//
// Two tasks per client, both joined by Close (or the destructor): the line
// reader, which polls the output together with a wake pipe so that Close
// ends a blocked read, and the router, which takes one line at a time from
// it. A notification that finds the queue full is dropped with one line on
// standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/sync.h"

namespace launcher {

struct Notification {
  std::string Method;
  std::string Params;  // the member's raw JSON
  std::chrono::system_clock::time_point ReceivedAt;
};

struct RPCError {
  int64_t Code = 0;
  std::string Message;
};

struct RPCReply {
  std::string Result;  // raw JSON
  std::optional<RPCError> Err;
};

inline constexpr size_t kRPCNotificationQueue = 16;
inline constexpr size_t kRPCFirstLineBuffer = size_t{64} << 10;
inline constexpr size_t kRPCMaxLine = size_t{4} << 20;

class RPCClient {
 public:
  using LogFunc = std::function<void(const std::string&)>;

  // Takes both descriptors and starts reading at once. log receives the
  // drop lines; by default they go to standard error with date and time.
  static std::shared_ptr<RPCClient> New(int stdin_fd, int stdout_fd, LogFunc log = {});
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // Closes the pipes and the queue and joins the tasks; only the first call
  // acts, from any task.
  void Close();

  // Raised when the output ended or a read failed (a line over 4 MiB counts
  // as one), not when Close stopped the reading.
  const base::Signal& Eof() const { return eof_; }
  // The queued notifications, taken off the queue; closed() tells whether
  // the queue is closed.
  std::deque<Notification> TakeNotifications();
  bool NotificationsClosed() const;
  // Registers a request id: its reply, when one comes, completes the future.
  std::future<RPCReply> Expect(const std::string& id);

 private:
  RPCClient(int stdin_fd, int stdout_fd, LogFunc log);
  void ReadLoop();
  void RouteLoop();
  void Route(const std::string& line);
  void RouteNotification(std::string method, std::string params);
  void CloseNotifications();

  int stdin_fd_;
  int stdout_fd_;
  int wake_[2] = {-1, -1};
  LogFunc log_;

  mutable std::mutex mu_;
  bool closed_ = false;
  base::Signal done_;
  base::Signal eof_;
  std::map<std::string, std::promise<RPCReply>> pending_;
  std::deque<Notification> notifications_;
  bool notifications_closed_ = false;

  // The hand-over between the line reader and the router: one line at most.
  std::mutex line_mu_;
  std::condition_variable line_cv_;
  std::optional<std::string> line_;
  bool reading_over_ = false;

  std::once_flag close_once_;
  std::thread reader_;
  std::thread router_;
};

}  // namespace launcher
