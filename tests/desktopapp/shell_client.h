// The page's side of the bridge for tests: raw HTTP/1.1 over loopback, and
// a client that enters through a launch URL (taking the cookie it sets)
// and then calls bound methods as the page does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/files.h"

namespace desktopapptest {

// One request on a connection of its own; the whole answer as text.
inline std::string Send(uint16_t port, const std::string& request, int wait_ms = 5000) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  std::string out;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) out = "<send failed>";
  char buf[4096];
  while (out.empty() || out[0] != '<') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

inline int Status(const std::string& response) {
  if (response.size() < 12) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

inline std::string Body(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The launch URL of a window start that a recording chromium wrote down
// (its arguments on one line): --app= names the file that forwards the
// window to it.
inline std::string LaunchURLOf(const std::string& window_line) {
  size_t at = window_line.find("--app=file://");
  if (at == std::string::npos) return "";
  std::string path = window_line.substr(at + 13, window_line.find(' ', at) - at - 13);
  std::string page = base::ReadFile(path).value_or("");
  size_t url = page.find("url=");
  if (url == std::string::npos) return "";
  return page.substr(url + 4, page.find('"', url) - url - 4);
}

class ShellClient {
 public:
  // url: http://127.0.0.1:PORT/?k=KEY; false when it let nobody in.
  bool Enter(const std::string& url) {
    size_t colon = url.find(':', 7), slash = url.find('/', 7);
    if (colon == std::string::npos || slash == std::string::npos) return false;
    port_ = static_cast<uint16_t>(std::atoi(url.substr(colon + 1, slash - colon - 1).c_str()));
    host_ = url.substr(7, slash - 7);
    std::string answer = Send(port_, "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: " + host_ +
                                         "\r\nConnection: close\r\n\r\n");
    size_t at = answer.find("Set-Cookie: ");
    if (Status(answer) != 303 || at == std::string::npos) return false;
    std::string line = answer.substr(at + 12, answer.find("\r\n", at) - at - 12);
    cookie_ = line.substr(0, line.find(';'));
    return true;
  }
  // The whole answer to POST /shell/call {name, args} (args: JSON text of a list).
  std::string Call(const std::string& name, const std::string& args = "[]") const {
    std::string body = "{\"name\":\"" + name + "\",\"args\":" + args + "}";
    return Send(port_, "POST /shell/call HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: " + cookie_ +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body,
                30000);
  }
  uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }
  const std::string& cookie() const { return cookie_; }

 private:
  uint16_t port_ = 0;
  std::string host_, cookie_;
};

}  // namespace desktopapptest
