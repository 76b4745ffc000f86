/*
 * Removes one file, link or empty folder named by a relative path, with no step leaving the open
 * root. The path is split and checked first. The folder holding the last component is then opened,
 * either by one openat2 call confined beneath the root or by opening folder after folder without
 * following links. The last name is examined with fstatat and removed with unlinkat, both relative
 * to that folder's descriptor. Errors carry "remove REL: " and wrap the sentinels where they
 * apply.
 */
#include "platform/confined_remove.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/fd.h"
#include "platform/sys_error.h"

namespace platform {

const base::Error& ErrPathOutsideRoot() {
  static const base::Error e = base::Error::New("path leaves the project root");
  return e;
}

const base::Error& ErrPathThroughLink() {
  static const base::Error e = base::Error::New("path goes through a symbolic link");
  return e;
}

const base::Error& ErrFolderNotEmpty() {
  static const base::Error e = base::Error::New("directory not empty");
  return e;
}

namespace {

// Repeats the call while it fails with EINTR and returns the last result with errno intact.
int RetryEintr(auto call) {
  int r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

// The path's components; "." and empty ones (doubled or trailing slashes)
// name nothing and are dropped.
base::Error SplitRelative(std::string_view rel, std::vector<std::string>& parts) {
  // A NUL would cut the string short once passed to the kernel as c_str, naming a different path
  // than the one checked.
  if (rel.find('\0') != std::string_view::npos) return base::Error::New("path holds a NUL byte");
  if (!rel.empty() && rel.front() == '/') return ErrPathOutsideRoot();
  size_t start = 0;
  // The <= lets a final component after the last slash be seen. "a//./b/" gives {"a","b"}, while
  // "." or "" gives no parts and the error below.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    // ".." is refused outright rather than resolved, even where it would stay inside ("a/../b").
    if (part == "..") return ErrPathOutsideRoot();
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return base::Error::New("path names the project root itself");
  return {};
}

std::string JoinParts(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

enum class Openat2Outcome { kOpened, kUnsupported, kFailed };

// The folder holding the last component, resolved by the kernel beneath the
// root with no link followed.
Openat2Outcome OpenParentWithOpenat2(const Fd& root, const std::string& parent, Fd& out, base::Error& err) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = RetryEintr([&] {
    return static_cast<int>(syscall(SYS_openat2, root.get(), parent.c_str(), &how, sizeof(how)));
  });
  if (fd >= 0) {
    out = Fd(fd);
    return Openat2Outcome::kOpened;
  }
  // No openat2 in this kernel, or a seccomp filter that refuses it: the walk
  // gives the same guarantee with one open per folder.
  if (errno == ENOSYS || errno == EPERM) return Openat2Outcome::kUnsupported;
  // RESOLVE_BENEATH reports an escape as EXDEV, and RESOLVE_NO_SYMLINKS reports any link on the
  // way as ELOOP; both become the sentinels.
  if (errno == EXDEV) err = base::Errorf("%s: %w", parent, ErrPathOutsideRoot());
  else if (errno == ELOOP) err = base::Errorf("%s: %w", parent, ErrPathThroughLink());
  else err = SysError(parent, errno);
  return Openat2Outcome::kFailed;
}

base::Error OpenParentByWalk(const Fd& root, const std::vector<std::string>& parts, Fd& out) {
  int at = root.get();
  Fd current;
  // Opens every component but the last, each relative to the descriptor of the one before rather
  // than by a path string from the root.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd = RetryEintr([&] { return openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
      int e = errno;
      std::string where = JoinParts(parts, i + 1);
      if (e == ELOOP) return base::Errorf("%s: %w", where, ErrPathThroughLink());
      if (e == ENOTDIR) {
        // O_NOFOLLOW with O_DIRECTORY may report a link as "not a directory".
        struct stat st {};
        if (fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return base::Errorf("%s: %w", where, ErrPathThroughLink());
      }
      return SysError(where, e);
    }
    current = Fd(fd);
    at = current.get();
  }
  // With a single component the loop opens nothing, so the root is duplicated and out still gets a
  // descriptor of its own.
  if (!current.valid()) {
    int fd = RetryEintr([&] { return fcntl(root.get(), F_DUPFD_CLOEXEC, 0); });
    if (fd < 0) return SysError("dup project root", errno);
    current = Fd(fd);
  }
  out = std::move(current);
  return {};
}

}  // namespace

base::Error RemoveBeneath(const std::string& root, std::string_view rel, PathResolver resolver) {
  std::vector<std::string> parts;
  // The path is checked before the root is opened, so a bad path fails without touching the file
  // system; the other overload checks it again.
  if (base::Error err = SplitRelative(rel, parts)) return base::Errorf("remove %s: %w", rel, err);
  // No O_NOFOLLOW is used here, because the root itself may be reached through a link.
  int root_fd = RetryEintr([&] { return open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (root_fd < 0) return base::Errorf("remove %s: %w", rel, SysError("open project root " + root, errno));
  return RemoveBeneath(Fd(root_fd), rel, LastLink::kRefuse, resolver);
}

base::Error RemoveBeneath(const Fd& root_dir, std::string_view rel, LastLink last, PathResolver resolver) {
  std::vector<std::string> parts;
  if (base::Error err = SplitRelative(rel, parts)) return base::Errorf("remove %s: %w", rel, err);

  Fd parent;
  bool walked = resolver == PathResolver::kWalk;
  // A one-component path's parent is the root itself, so openat2 is skipped for it.
  if (!walked && parts.size() > 1) {
    base::Error err;
    switch (OpenParentWithOpenat2(root_dir, JoinParts(parts, parts.size() - 1), parent, err)) {
      case Openat2Outcome::kOpened: break;
      case Openat2Outcome::kUnsupported: walked = true; break;
      case Openat2Outcome::kFailed: return base::Errorf("remove %s: %w", rel, err);
    }
  }
  if (walked || parts.size() == 1) {
    if (base::Error err = OpenParentByWalk(root_dir, parts, parent)) return base::Errorf("remove %s: %w", rel, err);
  }

  // The last component is looked at, never followed: a link there is
  // refused rather than removed or resolved.
  const std::string& name = parts.back();
  struct stat st {};
  if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Errorf("remove %s: %w", rel, SysError("stat", errno));
  // With kRemoveLink a link falls through. S_ISDIR is false for it, so flags stay 0 and unlinkat
  // removes the link, not its target.
  if (S_ISLNK(st.st_mode) && last == LastLink::kRefuse) return base::Errorf("remove %s: %w", rel, ErrPathThroughLink());
  int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (unlinkat(parent.get(), name.c_str(), flags) != 0) {
    int e = errno;
    // POSIX allows either ENOTEMPTY or EEXIST for a non-empty folder, and both map to
    // ErrFolderNotEmpty.
    if (e == ENOTEMPTY || e == EEXIST) return base::Errorf("remove %s: %w", rel, ErrFolderNotEmpty());
    return base::Errorf("remove %s: %w", rel, SysError("unlink", e));
  }
  return {};
}

}  // namespace platform
