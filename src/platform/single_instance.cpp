/*
 * Keeps one running instance per socket path. Acquire holds a lock file while it tries to hand the
 * launch to a listener already there. When nobody answers, it removes the old socket, binds its
 * own and makes an eventfd. The protocol is one JSON launch, ended by the client shutting its
 * write side, followed by an "ok\n" reply. Serve starts AcceptLoop on a thread that checks each
 * peer's uid, reads and answers the launch, then calls the handler. The destructor wakes the loop
 * through the eventfd, joins it, closes both descriptors and unlinks the socket.
 */
#include "platform/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/filelock.h"
#include "platform/private_dir.h"
#include "platform/sys_error.h"

namespace platform {
namespace {

// A launch is a command line; anything larger is not one.
constexpr size_t kMaxLaunchBytes = 64 << 10;
// How long AcceptLoop waits for a client's whole launch.
constexpr int kReadLimitMs = 2000;
// How long a later start waits for the running instance's answer.
constexpr int kAnswerLimitMs = 5000;
// How long Acquire waits for the lock file.
constexpr auto kLockLimit = std::chrono::seconds(10);

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // sun_path needs a terminating NUL, which the memset leaves in place, so the longest accepted
  // path is one byte shorter than the field.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Reads until the peer shuts its side or limit bytes; false on a time-out,
// an error or more than limit.
bool ReadAll(int fd, std::string* out, size_t limit, int wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) return false;
  }
}

// MSG_NOSIGNAL makes a vanished peer an error return rather than a SIGPIPE that would end the
// process.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Produces an object with the keys "args", an array, and "cwd", a string, which Decode expects.
std::string Encode(const Launch& l) {
  base::json::Value v = base::json::Value::object();
  v["args"] = l.args;
  v["cwd"] = l.cwd;
  return base::json::Dump(v);
}

// Keys other than args and cwd are ignored. Any non-string argument fails the whole launch.
// out->args is appended to, so out should start empty.
bool Decode(std::string_view text, Launch* out) {
  auto v = base::json::Parse(text, 4);
  if (!v.ok() || !v->is_object()) return false;
  auto args = v->find("args");
  auto cwd = v->find("cwd");
  if (args == v->end() || !args->is_array() || cwd == v->end() || !cwd->is_string()) return false;
  for (const auto& a : *args) {
    if (!a.is_string()) return false;
    out->args.push_back(a.get<std::string>());
  }
  out->cwd = cwd->get<std::string>();
  return true;
}

// Hands the launch over: true when an instance took it, false when nobody
// listens there (no socket, or one left behind), an error otherwise.
base::Result<bool> HandOver(const std::string& path, const Launch& launch) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return base::Errorf("single instance: socket path too long: %s", path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    // ENOENT means no socket file. ECONNREFUSED means a file with no listener, such as one left by
    // a crash. Both mean no instance is running.
    if (err == ENOENT || err == ECONNREFUSED) return false;
    return SysError("connect " + path, err);
  }
  std::string answer;
  // Shutting the write side is what ends the launch for the server's ReadAll. Without it the
  // server would wait until its time limit.
  bool sent = WriteAll(fd, Encode(launch)) && ::shutdown(fd, SHUT_WR) == 0;
  bool answered = sent && ReadAll(fd, &answer, 64, kAnswerLimitMs) && answer == "ok\n";
  ::close(fd);
  if (!answered) return base::Error::New("single instance: the running instance did not answer");
  return true;
}

}  // namespace

base::Result<std::string> SingleInstancePath(const std::string& id) {
  auto dir = UserRuntimeDir();
  if (!dir.ok()) return base::Errorf("single instance: %w", dir.error());
  return base::JoinPath(*dir, id + ".sock");
}

SingleInstance::SingleInstance(int listen_fd, int wake_fd, std::string path)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), path_(std::move(path)) {}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& socket_path,
                                                                       const Launch& launch, bool* handed_over) {
  *handed_over = false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLockLimit);
  auto lock = FileLock::Acquire(socket_path + ".lock", ctx);
  // The context is released once the lock is acquired or has failed.
  cancel();
  if (!lock.ok()) return base::Errorf("single instance: %w", lock.error());
  auto handed = HandOver(socket_path, launch);
  if (!handed.ok()) return handed.error();
  if (*handed) {
    *handed_over = true;
    return std::unique_ptr<SingleInstance>();
  }
  // Nobody answers there: whatever is left is a dead instance's.
  ::unlink(socket_path.c_str());
  sockaddr_un addr;
  if (!FillAddress(socket_path, &addr)) return base::Errorf("single instance: socket path too long: %s", socket_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", errno);
  // A mask of 077 gives the new socket file owner-only permissions. bind's errno is saved first
  // because the umask call comes after it.
  mode_t old = ::umask(077);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_err = errno;
  ::umask(old);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    int err = bound != 0 ? bind_err : errno;
    ::close(fd);
    return SysError("bind " + socket_path, err);
  }
  // Written by the destructor to end AcceptLoop's wait.
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return SysError("eventfd", err);
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(fd, wake, socket_path));
}

SingleInstance::~SingleInstance() {
  uint64_t one = 1;
  // Makes the eventfd readable. Join only if Serve started the thread.
  if (::write(wake_fd_, &one, sizeof one) < 0) {
    // The task also ends when the listener closes below.
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
}

void SingleInstance::Serve(Handler handler) {
  handler_ = std::move(handler);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void SingleInstance::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A failed poll, EINTR included, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // Wake is checked first, so connections still pending at shut-down are dropped unanswered.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      pollfd wake{wake_fd_, POLLIN, 0};
      ::poll(&wake, 1, 100);  // out of descriptors and the like: no spin
      continue;
    }
    // Only this user's processes: the folder is private, and the peer is
    // checked besides (a socket in $XDG_RUNTIME_DIR is too, by the system).
    ucred cred{};
    socklen_t len = sizeof cred;
    // The peer's uid is compared with the real uid of this process.
    bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    std::string text;
    Launch launch;
    bool ok = same_user && ReadAll(fd, &text, kMaxLaunchBytes, kReadLimitMs) && Decode(text, &launch);
    // The reply goes out only after a launch has decoded.
    if (ok) ok = WriteAll(fd, "ok\n");
    ::close(fd);
    // The handler runs after the client is released, on this thread, so a slow handler delays the
    // next accept.
    if (ok && handler_) handler_(launch);
  }
}

}  // namespace platform
