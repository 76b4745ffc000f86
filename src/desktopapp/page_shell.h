// The window shell's page side: a loopback HTTP server that serves the
// page's files, the page's runtime (/shell/runtime.js), calls of the bound
// services by name (POST /shell/call) and the program's events in emit
// order (GET /shell/events, server-sent events).
//
// Only this user's programs are answered: a connection whose other end
// belongs to another user is closed unanswered. Of those, only the
// program's own window may call: it opens a one-time launch URL
// (/?k=KEY) that sets a per-start secret as an HttpOnly, SameSite=Strict
// cookie; every /shell/ request needs that cookie, the exact Host
// 127.0.0.1:PORT, an Origin (when sent) of http://127.0.0.1:PORT, and calls
// need application/json. Anything else gets 403, so no other page or local
// web site can answer approvals or sign the user out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/result.h"
#include "base/task_group.h"

namespace desktopapp {

// A bound method: the call's arguments (a JSON array) to its result as
// JSON text, or the error whose text the page's promise is rejected with.
using BoundMethod = std::function<base::Result<std::string>(const base::json::Value& args)>;

struct PageFile {
  std::string content_type;
  std::string body;
};

class PageShell {
 public:
  // files: by path ("/" serves "/index.html"); methods: by qualified name.
  static base::Result<std::unique_ptr<PageShell>> Start(std::map<std::string, PageFile> files,
                                                        std::map<std::string, BoundMethod> methods);
  // Stops serving, ends every connection and joins every task.
  ~PageShell();
  PageShell(const PageShell&) = delete;
  PageShell& operator=(const PageShell&) = delete;

  uint16_t Port() const { return port_; }
  std::string Origin() const;
  // A URL that lets one window in: its key works once, for two minutes.
  std::string NewWindowURL();
  // Sends the event to every page listening; data is JSON text.
  void Emit(const std::string& name, const std::string& data);
  // Called, on the page's connection task, with the number of pages
  // listening to events whenever a window opens, reloads or closes.
  void OnPagesChanged(std::function<void(int open)> changed);

  struct Conn;

 private:
  PageShell(int listen_fd, int wake_fd, uint16_t port, std::map<std::string, PageFile> files,
            std::map<std::string, BoundMethod> methods);
  void AcceptLoop();
  void ServeConn(const std::shared_ptr<Conn>& conn);
  bool StreamEvents(const std::shared_ptr<Conn>& conn);
  bool TakeLaunchKey(const std::string& key);
  std::string CallBody(const std::string& request_body) const;

  const int listen_fd_;
  const int wake_fd_;
  const uint16_t port_;
  const std::string secret_;
  const std::map<std::string, PageFile> files_;
  const std::map<std::string, BoundMethod> methods_;

  std::mutex mu_;
  std::condition_variable events_cv_;
  bool stopping_ = false;
  uint64_t next_event_ = 0;                            // sequence number of the next event
  std::deque<std::pair<uint64_t, std::string>> events_;  // the latest, as "data:" payloads
  std::map<std::string, std::chrono::steady_clock::time_point> launch_keys_;
  std::set<std::shared_ptr<Conn>> conns_;
  int pages_ = 0;                              // event streams open
  std::function<void(int)> pages_changed_;

  base::TaskGroup tasks_;  // one task per connection
  std::thread accept_thread_;
};

}  // namespace desktopapp
