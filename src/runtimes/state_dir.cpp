#include "runtimes/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"

namespace runtimes {

// The folder for files of one user only: this user's runtime folder, else
// this user's cache folder. Refused when it is not the user's own, so that
// nobody else can read an agent's prompt or plant its MCP servers. Never in
// ~/.kelvane or the product's configuration folder: agent programs read
// these files, and those folders are hidden from them.
base::Result<std::string> PrivateStateDir() {
  std::string dir;
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir && runtime_dir[0] == '/') {
    dir = base::JoinPath(runtime_dir, "kelvane-corund");
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
    dir = base::JoinPath(cache, "kelvane-corund");
  } else if (std::string home = base::HomeDir(); !home.empty()) {
    dir = base::JoinPath(base::JoinPath(home, ".cache"), "kelvane-corund");
  } else {
    return base::Error::New("no folder for runtime state: neither $XDG_RUNTIME_DIR nor $HOME is set");
  }
  return OwnPrivateDir(dir);
}

base::Result<std::string> OwnPrivateDir(const std::string& dir) {
  if (auto err = base::MkdirAll(dir, base::kPrivateDir)) return err;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::ErrnoError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("runtime state folder %s is not a folder", dir);
  if (st.st_uid != ::geteuid()) return base::Errorf("runtime state folder %s belongs to another user", dir);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), base::kPrivateDir) != 0)
    return base::ErrnoError("chmod", dir, errno);
  return dir;
}

}  // namespace runtimes
