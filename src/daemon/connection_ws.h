// HostConn: one websocket connection to the host, with blocking calls that
// take a time limit. Plain ws and TLS (wss, certificates and host name
// checked against the system's trust store); a proxy from the environment
// (HTTPS_PROXY for wss, HTTP_PROXY for ws, NO_PROXY honoured, loopback never
// proxied) is reached with HTTP CONNECT.
//
// One Read and one Write may be in flight at the same time (the reader task
// and the write path); two Writes never are, the process-wide write lock sees
// to that. Close may be called from any task at any time and makes a pending
// Read fail.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace corund::daemon {

class HostConn;
using HostConnPtr = std::shared_ptr<HostConn>;

// "i/o timeout": a read or write that did not finish within its limit.
const base::Error& ErrIOTimeout();

// The close message a peer sent, carried by the error that Read returns
// (and by everything that wraps it): find it with err.As<PeerClose>().
struct PeerClose {
  int code = 0;
  std::string reason;
};

// "websocket: close CODE (NAME): REASON", carrying the PeerClose.
base::Error PeerCloseError(int code, const std::string& reason);

class HostConn {
 public:
  struct DialOptions {
    std::chrono::nanoseconds timeout = std::chrono::seconds(15);
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // Dials `url` (ws:// or wss://) and completes the websocket handshake,
  // every step on the calling thread within options.timeout. The I/O
  // thread that serves Read and the writes starts with the first of them.
  static base::Result<HostConnPtr> Dial(const std::string& url, const DialOptions& options);

  ~HostConn();
  HostConn(const HostConn&) = delete;
  HostConn& operator=(const HostConn&) = delete;

  // The next whole message (text or binary). A zero limit waits for ever.
  // A close from the peer fails with "websocket: close CODE (...): REASON".
  base::Result<std::string> Read(std::chrono::nanoseconds limit = {});
  // One text message. Takes no lock: callers hold the write lock.
  base::Error WriteText(std::string_view bytes, std::chrono::nanoseconds limit);
  // A websocket ping, within `limit`. Takes no lock: callers hold the write
  // lock.
  base::Error WritePing(std::chrono::nanoseconds limit);
  // How long since anything last arrived from the peer: a whole message, a
  // pong or any other control frame (since the dial before the first).
  std::chrono::nanoseconds SinceHeard() const;
  // A close message with this status and reason, waiting at most `limit`.
  base::Error WriteClose(int code, const std::string& reason, std::chrono::nanoseconds limit);
  // Closes the socket; pending and later calls fail.
  void Close();

  struct Impl;
  explicit HostConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The proxy to use for a websocket URL from the environment, as
// "host:port" with optional "user:pass@" in front, or empty for none.
std::string ProxyForURL(const std::string& scheme, const std::string& host,
                        const std::function<std::string(const std::string&)>& getenv);

}  // namespace corund::daemon
