/*
 * Maps a (host, chat server) pair to a state folder and the pid, port and log files in it, and
 * reads the recorded pid and port back as range-checked numbers. The folder is the state root
 * joined with a key built from both names, each sanitized to file-name-safe characters.
 * LiveCorundPort chains its checks from cheapest to dearest: port file, pid file, process
 * liveness, then a loopback connection.
 */
#include "launcher/state_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "launcher/process_checks.h"

namespace launcher {
namespace {

std::string Sanitize(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) c = '_';
  return out;
}

// A decimal integer from lo to hi, white space around it trimmed; else 0.
long ReadNumber(const std::string& path, long lo, long hi) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return 0;
  std::string_view t = base::TrimSpace(*text);
  long v = 0;
  // from_chars must consume the whole trimmed text. " 8080\n" gives 8080, while "80x" and "0"
  // (below lo) give 0. Since every caller passes lo of 1, 0 always means no usable number.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || v < lo || v > hi) return 0;
  return v;
}

bool DialWithin(int port, int ms) {
  // The socket is non-blocking, so connect returns at once. Any failure other than EINPROGRESS
  // gives false without waiting.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writability alone does not mean success, because SO_ERROR holds the connect outcome. A
    // timeout, where poll returns 0, also gives false.
    ok = ::poll(&p, 1, ms) == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(s);
  return ok;
}

base::Result<std::string> FileIn(const clientconfig::Env& env, const std::string& host, const std::string& sid,
                                 std::string_view name) {
  auto dir = DefaultStateDir(env, host, sid);
  if (!dir.ok()) return dir.error();
  return base::JoinPath(*dir, name);
}

}  // namespace

base::Result<std::string> ResolveStateDir(const clientconfig::Env& env) {
  // A set user data folder is used as it is, with no subfolder added.
  if (std::string dir = env.UserDataDir(); !dir.empty()) return dir;
  std::string home = base::HomeDir();
  if (home.empty()) return base::Errorf("locate home dir: %w", base::Error::New("$HOME is not defined"));
  return base::JoinPath(home, ".kelvane/corunds");
}

std::string SanitizeKey(const std::string& host, const std::string& server_id) {
  return Sanitize(host) + "_" + Sanitize(server_id);
}

base::Result<std::string> DefaultStateDir(const clientconfig::Env& env, const std::string& host,
                                          const std::string& server_id) {
  auto root = ResolveStateDir(env);
  if (!root.ok()) return root.error();
  return base::JoinPath(*root, SanitizeKey(host, server_id));
}

base::Result<std::string> DefaultPIDFile(const clientconfig::Env& env, const std::string& host,
                                         const std::string& server_id) {
  return FileIn(env, host, server_id, "corund.pid");
}
base::Result<std::string> DefaultPortFile(const clientconfig::Env& env, const std::string& host,
                                          const std::string& server_id) {
  return FileIn(env, host, server_id, "corund.port");
}
base::Result<std::string> DefaultLogFile(const clientconfig::Env& env, const std::string& host,
                                         const std::string& server_id) {
  return FileIn(env, host, server_id, "corund.log");
}

int LookupPort(const clientconfig::Env& env, const std::string& host, const std::string& server_id) {
  auto path = DefaultPortFile(env, host, server_id);
  // The range 1 to 65535 rejects 0 and any value a TCP port cannot hold.
  return path.ok() ? static_cast<int>(ReadNumber(*path, 1, 65535)) : 0;
}

pid_t LookupPID(const clientconfig::Env& env, const std::string& host, const std::string& server_id) {
  auto path = DefaultPIDFile(env, host, server_id);
  // Any value from 1 to the largest 32-bit signed integer is accepted, so 0 and negative values
  // never come back as a pid.
  return path.ok() ? static_cast<pid_t>(ReadNumber(*path, 1, 0x7fffffff)) : 0;
}

int LiveCorundPort(const clientconfig::Env& env, const std::string& host, const std::string& server_id) {
  int port = LookupPort(env, host, server_id);
  if (port == 0) return 0;
  pid_t pid = LookupPID(env, host, server_id);
  // The file and process checks come first, so the 300 ms dial is tried only for a recorded pid
  // that lives. The probe connection is closed at once.
  if (pid == 0 || !IsPIDAlive(pid)) return 0;
  return DialWithin(port, 300) ? port : 0;
}

void ClearStaleCorundFiles(const clientconfig::Env& env, const std::string& host, const std::string& server_id) {
  // Stale files that stay are harmless: the daemon started next writes both
  // anew, and a reader checks the process before it trusts the port.
  if (auto p = DefaultPIDFile(env, host, server_id); p.ok()) base::RemoveFile(*p).IgnoreError();
  if (auto p = DefaultPortFile(env, host, server_id); p.ok()) base::RemoveFile(*p).IgnoreError();
}

}  // namespace launcher
