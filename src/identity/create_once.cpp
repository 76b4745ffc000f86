/*
 * Creates a file only if it does not exist yet. It writes the data to a uniquely named temporary
 * file in the same directory, sets its mode, syncs it, then hard-links it to the target. The link
 * fails with EEXIST if the target already exists, so a competing creator's file is never replaced.
 * On file systems that refuse hard links, the code falls back to an exclusive open of the target
 * itself.
 */
#include "identity/create_once.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/files.h"

namespace identity {
namespace {

base::Error WriteAllTo(int fd, std::string_view data, const std::string& path) {
  // Loops until every byte is written. It retries on EINTR and continues after short writes.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The same without a temporary file, for file systems without hard links.
base::Error CreateExclusiveInPlace(const std::string& path, std::string_view data) {
  // O_EXCL makes the open fail with EEXIST when the file exists. Unlike the link path, a reader
  // may see the file before it is fully written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kPrivateFile);
  if (fd < 0) return errno == EEXIST ? ErrAlreadyExists() : base::ErrnoError("open", path, errno);
  base::Error err = WriteAllTo(fd, data, path);
  if (!err && ::fchmod(fd, base::kPrivateFile) != 0) err = base::ErrnoError("chmod", path, errno);
  if (!err && ::fsync(fd) != 0) err = base::ErrnoError("sync", path, errno);
  ::close(fd);
  return err;
}

}  // namespace

const base::Error& ErrAlreadyExists() {
  static const base::Error err = base::Error::New("file already exists");
  return err;
}

base::Error CreateOnce(const std::string& path, std::string_view data) {
  // The temporary file sits in the target's directory so that link stays within one file system.
  // Its name looks like ".<name>.tmp-" followed by 12 hex digits from 6 random bytes.
  std::string tmp = base::JoinPath(base::DirName(path),
                                   "." + base::BaseName(path) + ".tmp-" + base::HexEncode(base::RandomBytes(6)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kPrivateFile);
  // O_EXCL also guards the temporary name; a collision surfaces as an open error.
  if (fd < 0) return base::ErrnoError("open", tmp, errno);
  base::Error err = WriteAllTo(fd, data, tmp);
  // The mode is set explicitly: the umask must not widen or narrow it.
  if (!err && ::fchmod(fd, base::kPrivateFile) != 0) err = base::ErrnoError("chmod", tmp, errno);
  if (!err && ::fsync(fd) != 0) err = base::ErrnoError("sync", tmp, errno);
  ::close(fd);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  // errno is saved before unlink, because unlink can overwrite it.
  int link_errno = errno;
  ::unlink(tmp.c_str());
  // The temporary name has already been removed on every path. On success, the data remains
  // reachable only through path.
  if (rc == 0) return {};
  if (link_errno == EEXIST) return ErrAlreadyExists();
  // Only these errnos mean links are unsupported. Any other link failure is returned as is.
  if (link_errno == EPERM || link_errno == EOPNOTSUPP || link_errno == ENOSYS)
    return CreateExclusiveInPlace(path, data);
  return base::ErrnoError("link", path, link_errno);
}

}  // namespace identity
