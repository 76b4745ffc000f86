/*
 * Resolves a program name to an executable path. A name with a slash is only checked. Any other
 * name is tried in each absolute $PATH entry in order, and the first executable non-folder wins.
 */
#include "platform/lookpath.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/sys_error.h"

namespace platform {
namespace {

// Zero when path is a file this user may execute, else an errno.
int CheckExecutable(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to an executable file counts. access then checks execute
  // permission for the real user.
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error err = base::Error::New("executable file not found in $PATH");
  return err;
}

base::Result<std::string> LookPath(const std::string& name) {
  const char* path_env = std::getenv("PATH");
  return LookPathIn(name, path_env ? path_env : "");
}

base::Result<std::string> LookPathIn(const std::string& name, const std::string& path) {
  if (name.empty()) return base::Errorf("exec: %q: %w", name, ErrNotFound());
  if (name.find('/') != std::string::npos) {
    // The stat errno is wrapped into the error so the caller sees why the path was refused.
    if (int err = CheckExecutable(name)) return base::Errorf("exec: %q: %w", name, SysError("stat", err));
    return name;
  }
  size_t start = 0;
  // The <= lets a trailing empty entry be read. Example: "/usr/bin::bin:" yields "/usr/bin", "",
  // "bin" and "", and only "/usr/bin" is tried. An empty path yields one empty entry and ends.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + name;
    if (CheckExecutable(candidate) == 0) return candidate;
  }
  return base::Errorf("exec: %q: %w", name, ErrNotFound());
}

}  // namespace platform
