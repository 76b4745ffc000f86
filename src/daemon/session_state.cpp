#include "daemon/session_state.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/time.h"
#include "base/utf8.h"

namespace corund::daemon {

namespace {

bool KeepInFolderName(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// One "_" per replaced character, whatever its encoded length; a byte that is
// not UTF-8 counts as a character of its own.
std::string SanitizeFolderName(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    char32_t c = 0;
    size_t n = base::DecodeUtf8(s, &c);
    if (n == 0) {
      n = 1;
      c = 0xFFFD;
    }
    out.push_back(KeepInFolderName(c) ? static_cast<char>(c) : '_');
    s.remove_prefix(n);
  }
  return out;
}

std::mutex& SessionStateWriteMu() {
  static std::mutex mu;
  return mu;
}

// A test build can hold each write between its temp file and the rename
// (CORUND_TEST_SESSION_WRITE_DELAY), so that a test can kill the daemon
// there; a shipped build has no such setting.
std::function<void()> SlowWriteForTests() {
#ifdef KELVANE_TEST_OVERRIDES
  const char* v = std::getenv("CORUND_TEST_SESSION_WRITE_DELAY");
  if (!v) return {};
  auto d = base::ParseDuration(v);
  if (!d.ok() || d->count() <= 0) return {};
  return [wait = *d] { std::this_thread::sleep_for(wait); };
#else
  return {};
#endif
}

}  // namespace

base::Result<std::string> SessionStateDir(std::string_view host, std::string_view server_id) {
  std::string home = base::HomeDir();
  if (home.empty()) return base::Errorf("resolve $HOME: %w", base::Error::New("$HOME is not defined"));
  std::string folder = SanitizeFolderName(host) + "_" + std::string(server_id);
  return base::JoinPath(base::JoinPath(base::JoinPath(home, ".kelvane"), "corunds"), folder);
}

base::Error WriteSessionState(const SessionState& state) {
  if (state.Host.empty() || state.ServerID.empty())
    return base::Error::New("session state: host and serverId are required");
  base::Result<std::string> dir = SessionStateDir(state.Host, state.ServerID);
  if (!dir.ok()) return dir.error();
  if (base::Error err = base::MkdirAll(*dir, base::kPrivateDir)) return base::Errorf("mkdir %s: %w", *dir, err);
  SessionState local = state;
  local.StartedAt = state.StartedAt.Local();  // the file shows local time with its offset
  std::string data = IndentJSON(base::json::Marshal(local, /*escape_html=*/true));
  std::string path = base::JoinPath(*dir, kSessionStateFileName);
  std::lock_guard lock(SessionStateWriteMu());
  // Written beside and renamed over: a kill in the middle leaves the last
  // whole file, never an empty or half one.
  if (base::Error err = base::WriteFileAtomic(path, data, base::kPrivateFile, SlowWriteForTests()))
    return base::Errorf("write %s: %w", path, err);
  return {};
}

std::string IndentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool in_string = false, escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (in_string) {
      out.push_back(c);
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);  // empty: kept as {} or []
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace corund::daemon
