/*
 * Reads a regular file whole but stops with an error wrapping ErrFileTooLarge once the bytes read
 * exceed the limit. The stat and the reads use one descriptor, so the file checked is the file
 * read.
 */
#include "platform/bounded_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"

namespace platform {

const base::Error& ErrFileTooLarge() {
  static const base::Error err = base::Error::New("file too large");
  return err;
}

base::Result<std::string> ReadFileAtMost(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; the type check below then refuses
  // it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return base::ErrnoError("read", path, EISDIR);
    return base::Errorf("read %s: not a regular file", path);
  }
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::ErrnoError("read", path, err);
    }
    if (n == 0) break;
    // Counts bytes read rather than trusting st_size, so a file that grows while being read is
    // still caught. A file of exactly max_bytes is returned; with max 10, a 12-byte read gives
    // 0+12 > 10, an error.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return base::Error::Wrapping(base::Sprintf("read %s: file is larger than %d bytes", path, max_bytes),
                                   {ErrFileTooLarge()});
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace platform
