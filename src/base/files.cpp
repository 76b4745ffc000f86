/*
 * Wraps POSIX file calls in Error-returning helpers. ErrnoError turns an errno into a lower-cased
 * message and also wraps ErrNotExist for ENOENT, and the readers and writers report their
 * system-call failures through it. WriteFileAtomic writes a uniquely named temp file beside the
 * target, syncs it and renames it over the target. RemoveAtomicWriteLeftovers recognises those
 * temp names by the same mark and hex length and deletes the ones an interrupted write left
 * behind. The path helpers work on text alone; only MkdirAll touches the disk, walking up through
 * DirName before it creates each level.
 */
#include "base/files.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/format.h"

namespace base {
namespace {

// An atomic write's temp file: the target's name, this mark and as many
// random bytes in hex.
constexpr std::string_view kAtomicTempMark = ".tmp-";
// Six bytes hex-encode to 12 digits, the exact length IsAtomicTempName requires, so changing the
// mark or this count changes which leftovers are recognised.
constexpr size_t kAtomicTempBytes = 6;

}  // namespace

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text = Sprintf("%s %s: %s", op, path, std::strerror(err));
  // strerror's capital letters differ from the usual lower-case texts.
  if (!text.empty()) {
    // Only the first letter after the last ": " is lowered, so "open /x: No such file or
    // directory" becomes "open /x: no such file or directory".
    size_t colon = text.rfind(": ");
    if (colon != std::string::npos && colon + 2 < text.size())
      text[colon + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[colon + 2])));
  }
  // Wrapping ErrNotExist lets callers test Is(ErrNotExist()) instead of matching the message text.
  if (err == ENOENT) return Error::Wrapping(std::move(text), {ErrNotExist()});
  return Error::New(std::move(text));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads in 64 KiB chunks until read returns 0. A read interrupted by a signal (EINTR) is
    // retried, and the descriptor is closed on every other exit.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return ErrnoError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Loops because write may take fewer bytes than asked. Each pass drops what was written, so a
// short write of 3 of 10 bytes retries with the last 7. Closing fd is left to the caller.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      const std::function<void()>& before_rename) {
  // The random suffix keeps concurrent writers of one target from sharing a temp file, and O_EXCL
  // makes a name collision fail instead of reusing an existing file.
  std::string tmp = path + std::string(kAtomicTempMark) + HexEncode(RandomBytes(kAtomicTempBytes));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", tmp, errno);
  Error err = WriteAll(fd, data, tmp);
  // fchmod sets mode exactly, because the mode given to open is reduced by the process umask.
  if (!err && ::fchmod(fd, mode) != 0) err = ErrnoError("chmod", tmp, errno);
  // The data is flushed before the rename, so the target name is only switched to a fully synced
  // file.
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", tmp, errno);
  // close runs even after an earlier failure; its own error is kept only when nothing failed
  // before it.
  if (::close(fd) != 0 && !err) err = ErrnoError("close", tmp, errno);
  if (!err && before_rename) before_rename();
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = ErrnoError("rename", path, errno);
  // Every failure unlinks the temp file, so only a process killed midway leaves one for
  // RemoveAtomicWriteLeftovers.
  if (err) ::unlink(tmp.c_str());
  return err;
}

namespace {

// Matches a name ending in the mark followed by exactly 12 lower-case hex digits. mark == 0
// rejects a name that has no target name before the mark.
bool IsAtomicTempName(std::string_view name) {
  const size_t mark = name.rfind(kAtomicTempMark);
  if (mark == std::string_view::npos || mark == 0) return false;
  const std::string_view hex = name.substr(mark + kAtomicTempMark.size());
  return hex.size() == 2 * kAtomicTempBytes &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::vector<std::string> RemoveAtomicWriteLeftovers(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return removed;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The prefix is checked first; an empty prefix matches every name.
    if (name.substr(0, prefix.size()) != prefix || !IsAtomicTempName(name)) continue;
    struct stat st;
    const std::string path = JoinPath(dir, name);
    // lstat is used instead of stat, so a symlink with a temp-like name is skipped rather than
    // followed, and directories are skipped too. A failed unlink is passed over, and only paths
    // actually removed are returned.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  ::closedir(d);
  return removed;
}

Error WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  // O_TRUNC keeps the same inode, so handles open elsewhere see the new bytes. A failure midway
  // leaves the file truncated or partly written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  Error err = WriteAll(fd, data, path);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", path, errno);
  return err;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st;
  // An existing directory counts as success; an existing non-directory is an error.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::New(Sprintf("mkdir %s: not a directory", path));
  }
  std::string parent = DirName(path);
  // The recursion stops at "/" and ".", where DirName returns its own input.
  if (parent != path && !parent.empty()) {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  // EEXIST is tolerated, so a folder created by someone else between the stat and the mkdir does
  // not fail the call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", path, errno);
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
  return {};
}

// Exactly one slash is placed between the parts: "a/" + "/b" gives "a/b". Only b's leading slashes
// are stripped.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

// Trailing slashes are dropped first, so "a/b/" gives "a", a bare name gives ".", and "/x" gives
// "/".
std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// "a/b/" gives "b". "/" stays "/" because the loop always keeps one character.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool PathWithin(std::string_view path, std::string_view folder) {
  return path == folder ||
         (path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/');
}

std::string HomeDir() {
  // An empty HOME counts as unset. When neither source gives a folder, the result falls back to
  // "/".
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string TempDir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

}  // namespace base
