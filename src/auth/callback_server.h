// The one-shot HTTP listener a browser sign-in waits on: 127.0.0.1 on a
// port the system picks, one routed path, every other path 404.
//
// Each connection is served on a task of its own, so two callbacks can be
// handled at once. A request must arrive whole (header and body) within
// ten seconds of the connection opening or of the previous answer. Shutdown stops
// taking connections and frees the port at once, gives requests being
// handled a grace period to finish, then ends their contexts, and joins
// every task before it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "auth/browser_page.h"
#include "auth/form.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task_group.h"

namespace auth {

struct CallbackRequest {
  std::string Method;
  std::string Path;  // percent-decoded, without the query
  FormValues Query;
};

// Writes the answer to the browser at once; only the first call counts.
using Respond = std::function<void(const PageResponse&)>;
// Handles one request on its connection's task. request_ctx ends when the
// server gives up on the request (its grace period has run out). A handler
// that never responds gets a 500 answer.
using CallbackHandler =
    std::function<void(const CallbackRequest& request, const base::Context& request_ctx, const Respond& respond)>;

class CallbackServer {
 public:
  // A listener on 127.0.0.1, any free port; failures read like
  // "bind: address already in use".
  static base::Result<std::unique_ptr<CallbackServer>> Listen();
  ~CallbackServer();  // Shutdown with no grace
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  uint16_t Port() const { return port_; }

  // Starts taking connections on a task of its own: requests for path go to
  // handler, any method; others get 404. Call once.
  void Serve(std::string path, CallbackHandler handler);

  // See the top of this file. Later calls do nothing.
  void Shutdown(std::chrono::milliseconds grace);

  struct Conn;

 private:
  CallbackServer(int listen_fd, int wake_fd, uint16_t port);
  void AcceptLoop();
  void ServeConn(const std::shared_ptr<Conn>& conn);

  const int listen_fd_;
  const int wake_fd_;  // written once to end the accept loop
  const uint16_t port_;
  std::string path_;
  CallbackHandler handler_;

  std::mutex mu_;
  bool stopping_ = false;
  bool shut_down_ = false;
  std::set<std::shared_ptr<Conn>> conns_;  // open connections
  std::thread accept_thread_;
  base::TaskGroup tasks_;  // one per connection; last, so joined before the rest goes
};

}  // namespace auth
