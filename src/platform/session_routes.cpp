/*
 * Builds the confinement spec of the login session's routes out of a sandbox from environment
 * values. Folders go in first: the runtime folder, which must pass Owned, and the X and ICE socket
 * folders, which are only checked to be real folders. Files and sockets come next, each also
 * checked by Owned, through hide_file. hide_file drops any that lie inside a hidden folder and any
 * already listed, so the order of the two steps matters. The SSH agent socket and the gpg-agent
 * folder go to kept, and kept is filled last.
 */
#include "platform/session_routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/real_path.h"

namespace platform {

namespace {

// Picks which stat mode test Owned applies to the resolved path.
enum class Type { kFolder, kFile, kSocket };

// The real path of an existing entry of that type which this user owns;
// empty otherwise.
std::string Owned(const std::string& path, Type type) {
  // Relative and unset values are refused before anything is resolved, so a variable like "run/x"
  // never names a path relative to the daemon's working folder.
  if (path.empty() || path.front() != '/') return "";
  std::string real = RealPath(path);
  struct stat st;
  // An empty RealPath result, "/", a failed stat or an owner other than the effective uid all give
  // "". stat follows links, but real is already resolved.
  if (real.empty() || real == "/" || ::stat(real.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return "";
  bool fits = type == Type::kFolder   ? S_ISDIR(st.st_mode)
              : type == Type::kSocket ? S_ISSOCK(st.st_mode)
                                      : S_ISREG(st.st_mode);
  return fits ? real : "";
}

// lstat, so a symlink planted at /tmp/.X11-unix does not count as a folder.
bool IsFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A D-Bus address value with its %xx escapes undone; empty when malformed.
std::string Unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // For "%2f", hi is 2 and lo is 15, so the byte pushed is 47 and i skips the two digits. A
    // trailing "%" or "%4" empties the whole value, which Owned then refuses.
    int hi = i + 1 < value.size() ? HexDigit(value[i + 1]) : -1;
    int lo = i + 2 < value.size() ? HexDigit(value[i + 2]) : -1;
    if (hi < 0 || lo < 0) return "";
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The parts of text between each sep.
std::vector<std::string_view> Pieces(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The path sockets a D-Bus address names ("unix:path=/run/user/1000/bus",
// several separated by ";").
std::vector<std::string> BusPaths(std::string_view address) {
  std::vector<std::string> out;
  for (std::string_view entry : Pieces(address, ';')) {
    if (!base::HasPrefix(entry, "unix:")) continue;
    entry.remove_prefix(5);
    for (std::string_view pair : Pieces(entry, ',')) {
      if (base::HasPrefix(pair, "path=")) out.push_back(Unescape(pair.substr(5)));
    }
  }
  return out;
}

}  // namespace

ConfinementSpec SessionRoutes(const std::function<std::string(const std::string&)>& getenv) {
  ConfinementSpec spec;
  // Resolved once, so hide_folder compares real paths. It stays empty when HOME is unset, and then
  // no home check applies.
  const std::string home = getenv("HOME").empty() ? "" : RealPath(getenv("HOME"));
  auto hide_folder = [&](const std::string& real) {
    // Hiding the home folder, or a folder that holds it, would hide the
    // project and the agent's own files too.
    if (real.empty() || (!home.empty() && base::PathWithin(home, real))) return;
    spec.hidden.push_back(real);
  };
  // Kept for the gnupg lookup below, which only makes sense inside an owned runtime folder.
  const std::string runtime = Owned(getenv("XDG_RUNTIME_DIR"), Type::kFolder);
  hide_folder(runtime);
  for (const char* x : {"/tmp/.X11-unix", "/tmp/.ICE-unix"}) {
    // Pushed as the literal paths, not through Owned: these are shared by all users and so are not
    // owned by this one.
    if (IsFolder(x)) spec.hidden.push_back(x);
  }

  // If XAUTHORITY names ~/.Xauthority, the file is listed once, and a bus socket inside the
  // runtime folder is not listed at all.
  auto hide_file = [&](const std::string& real) {
    if (real.empty()) return;
    for (const auto& dir : spec.hidden) {
      if (base::PathWithin(real, dir)) return;
    }
    if (std::find(spec.hidden_files.begin(), spec.hidden_files.end(), real) == spec.hidden_files.end()) {
      spec.hidden_files.push_back(real);
    }
  };
  hide_file(Owned(getenv("XAUTHORITY"), Type::kFile));
  if (!home.empty()) hide_file(Owned(home + "/.Xauthority", Type::kFile));
  for (const auto& path : BusPaths(getenv("DBUS_SESSION_BUS_ADDRESS"))) hide_file(Owned(path, Type::kSocket));
  // A bare name like "wayland-0" lives in the runtime folder, which is already hidden, so only
  // absolute values are checked.
  if (std::string wayland = getenv("WAYLAND_DISPLAY"); base::HasPrefix(wayland, "/")) {
    hide_file(Owned(wayland, Type::kSocket));
  }

  if (std::string ssh = Owned(getenv("SSH_AUTH_SOCK"), Type::kSocket); !ssh.empty()) spec.kept.push_back(ssh);
  if (!runtime.empty()) {
    if (std::string gnupg = Owned(runtime + "/gnupg", Type::kFolder); !gnupg.empty()) spec.kept.push_back(gnupg);
  }
  return spec;
}

// Reads the variables through env::Get.
ConfinementSpec SessionRoutes() {
  return SessionRoutes([](const std::string& name) { return env::Get(name); });
}

}  // namespace platform
