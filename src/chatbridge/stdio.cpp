#include "chatbridge/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/json.h"

namespace chatbridge {

namespace {

std::string ErrorAnswer(const base::json::Value& id, int code, std::string_view message) {
  base::json::Value answer = base::json::Value::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer["error"] = base::json::Value::object();
  answer["error"]["code"] = code;
  answer["error"]["message"] = std::string(message);
  return base::json::Dump(answer);
}

// The answer line for one input line; none for a blank line or a
// notification.
std::optional<std::string> AnswerLine(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return std::nullopt;
  auto req = base::json::Parse(line);
  if (!req.ok() || !req->is_object()) return ErrorAnswer(nullptr, -32700, "parse error");
  if (!req->contains("id")) return std::nullopt;  // a notification gets no answer
  // No tool is served on this face yet.
  return ErrorAnswer((*req)["id"], -32601, "method not found");
}

}  // namespace

base::Error ServeJSONRPC(const base::Context& ctx, corund::daemon::Daemon& d, std::istream& in, std::ostream& out) {
  std::string line;
  while (!ctx.IsDone() && std::getline(in, line)) {
    auto answer = AnswerLine(line);
    if (!answer) continue;
    out << *answer << '\n';
    out.flush();
  }
  if (in.bad()) return base::Error::New("read stdin: input failed");
  return {};
}

base::Error ServeJSONRPCFd(const base::Context& ctx, corund::daemon::Daemon& d, int in_fd, std::ostream& out) {
  // The read waits on the input and on a pipe that the context's end
  // writes to, so the face ends with its context even while the process
  // holding the input stays silent.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::Error::New("read stdin: no wake pipe");
  uint64_t reg = ctx.OnDone([fd = wake[1]] {
    char b = 1;
    (void)!::write(fd, &b, 1);
  });
  base::Error result;
  std::string pending;
  char buf[4096];
  while (!ctx.IsDone()) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = base::Errorf("read stdin: %s", std::string(std::strerror(errno)));
      break;
    }
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = base::Errorf("read stdin: %s", std::string(std::strerror(errno)));
      break;
    }
    if (n == 0) {
      if (!pending.empty()) {
        if (auto answer = AnswerLine(pending)) out << *answer << '\n' << std::flush;
      }
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (auto answer = AnswerLine(line)) out << *answer << '\n' << std::flush;
    }
  }
  ctx.RemoveOnDone(reg);
  ::close(wake[0]);
  ::close(wake[1]);
  return result;
}

base::Error ServeJSONRPCStdio(const base::Context& ctx, corund::daemon::Daemon& d) {
  return ServeJSONRPCFd(ctx, d, STDIN_FILENO, std::cout);
}

}  // namespace chatbridge
