/*
 * Finds the running program through the /proc/self/exe link and takes its folder from the text
 * before the last slash.
 */
#include "platform/executable.h"

#include <climits>
#include <unistd.h>

namespace platform {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no NUL, so one byte is held back. A result of 0 or an error gives the empty
  // string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  if (path.empty()) return {};
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // A path of "/prog" gives "/" rather than an empty string.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ProgramFileName(const std::string& name) { return name; }

}  // namespace platform
