/*
 * Creates or checks a folder that only the effective user may enter, and picks the runtime folder,
 * falling back to a checked per-uid folder under the temporary folder.
 */
#include "platform/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "platform/sys_error.h"

namespace platform {

base::Error EnsurePrivateDir(const std::string& dir) {
  // An existing entry is accepted here and judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir " + dir, errno);
  struct stat st {};
  // lstat does not follow a symlink, so a link in the folder's place fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0) return SysError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return base::Errorf("%s is not a private folder of this user", dir);
  return {};
}

base::Result<std::string> UserRuntimeDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute value is used; an empty or relative one falls back.
  if (runtime && *runtime == '/') return std::string(runtime);
  std::string dir = base::JoinPath(base::TempDir(), base::Sprintf("kelvane-%d", static_cast<int>(::getuid())));
  if (base::Error err = EnsurePrivateDir(dir)) return err;
  return dir;
}

}  // namespace platform
