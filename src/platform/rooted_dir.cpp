#include "platform/rooted_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "base/format.h"
#include "platform/confined_remove.h"
#include "platform/fd.h"
#include "platform/sys_error.h"

namespace platform {

const base::Error& ErrEscapesFromParent() {
  static const base::Error e = base::Error::New("path escapes from parent");
  return e;
}

namespace {

constexpr uint64_t kFollowBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
constexpr uint64_t kNoLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

std::string Shown(std::string_view rel) { return rel.empty() ? std::string(".") : std::string(rel); }

// The path's components without empty and "." ones.
std::vector<std::string_view> Components(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string JoinComponents(const std::vector<std::string_view>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::string JoinRel(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

FileKind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return FileKind::kDir;
  if (S_ISLNK(mode)) return FileKind::kLink;
  if (S_ISREG(mode)) return FileKind::kFile;
  return FileKind::kOther;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.kind = KindOf(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.mode = st.st_mode & 07777;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.links = static_cast<uint64_t>(st.st_nlink);
  return info;
}

base::Error CallError(std::string_view op, std::string_view rel, int err) {
  return SysError(base::Sprintf("%s %s", op, Shown(rel)), err);
}

// The failure of a resolution beneath the root: one that would have left
// it says so in the words every caller tests for (EXDEV from openat2; from
// a rename it would mean two file systems instead).
base::Error ResolveError(std::string_view op, std::string_view rel, int err) {
  if (err == EXDEV) return base::Errorf("%s %s: %w", op, Shown(rel), ErrEscapesFromParent());
  return CallError(op, rel, err);
}

// A name with a NUL byte: every system call would stop there and act on
// the name before it.
bool HoldsNul(std::string_view rel) { return rel.find('\0') != std::string_view::npos; }

// At most this many links are followed in one path, as the kernel does.
constexpr int kMaxLinksPerPath = 40;

// openat2 beneath dir; -1 with errno set on failure. EAGAIN means a rename
// elsewhere raced the lookup, which the kernel asks to be tried again.
int Openat2(int dir, std::string_view rel, uint64_t flags, uint64_t resolve, mode_t mode = 0) {
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = resolve;
  for (int tries = 0;; ++tries) {
    long fd = syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && tries < 64)) continue;
    return -1;
  }
}

base::Result<std::string> FdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link, buf.data(), buf.size());
  if (n < 0) return SysError("readlink " + std::string(link), errno);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

class LinuxRootedDir final : public RootedDir {
 public:
  LinuxRootedDir(Fd root, std::string real) : root_(std::move(root)), real_(std::move(real)) {}

  base::Result<std::string> Resolve(std::string_view rel, FollowLast follow_last) override {
    if (HoldsNul(rel)) return CallError("open", rel, EINVAL);
    const auto parts = Components(rel);
    if (parts.empty()) return std::string();
    if (follow_last == FollowLast::kNo) return ResolveParentThen(parts);
    int fd = Openat2(root_.get(), JoinComponents(parts, parts.size()), O_PATH, kFollowBeneath);
    if (fd < 0) {
      // What does not exist yet is named by where its parent resolves.
      if (errno == ENOENT) return ResolveParentThen(parts);
      // The kernel refuses every absolute link beneath the root, also one
      // that points back inside it: those are judged by where they lead.
      if (errno == EXDEV) return Walk(rel);
      return ResolveError("open", rel, errno);
    }
    Fd opened(fd);
    auto real = FdPath(opened.get());
    if (!real.ok()) return real.error();
    return BelowRoot(*real, rel);
  }

  base::Result<FileInfo> Lstat(std::string_view rel) override {
    if (HoldsNul(rel)) return CallError("lstat", rel, EINVAL);
    struct stat st {};
    const auto parts = Components(rel);
    if (parts.empty()) {
      if (::fstat(root_.get(), &st) != 0) return CallError("lstat", rel, errno);
      return InfoOf(st);
    }
    auto parent = OpenParent(parts, "lstat", rel);
    if (!parent.ok()) return parent.error();
    const std::string name(parts.back());
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return CallError("lstat", rel, errno);
    return InfoOf(st);
  }

  base::Result<std::vector<DirEntry>> ReadDir(std::string_view rel) override {
    if (HoldsNul(rel)) return CallError("open", rel, EINVAL);
    int fd = Openat2(root_.get(), rel, O_RDONLY | O_DIRECTORY, kNoLinks);
    if (fd < 0) return ResolveError("open", rel, errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      int e = errno;
      ::close(fd);
      return CallError("readdir", rel, e);
    }
    std::vector<DirEntry> out;
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (!ent) break;
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry;
      entry.name = std::string(name);
      struct stat st {};
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.kind = KindOf(st.st_mode);
        entry.size = static_cast<int64_t>(st.st_size);
      } else {
        entry.kind = ent->d_type == DT_DIR ? FileKind::kDir : ent->d_type == DT_LNK ? FileKind::kLink : FileKind::kFile;
      }
      out.push_back(std::move(entry));
    }
    int e = errno;
    ::closedir(dir);
    if (e != 0) return CallError("readdir", rel, e);
    return out;
  }

  base::Result<std::string> ReadFile(std::string_view rel, size_t limit) override {
    if (HoldsNul(rel)) return CallError("open", rel, EINVAL);
    // Non-blocking, so that a pipe left in the tree cannot hold the request
    // in its open; only regular files are read.
    int fd = Openat2(root_.get(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, kNoLinks);
    if (fd < 0) return ResolveError("open", rel, errno);
    Fd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return CallError("stat", rel, errno);
    if (!S_ISREG(st.st_mode)) return base::Errorf("read %s: not a regular file", Shown(rel));
    std::string out;
    out.resize(std::min(limit, static_cast<size_t>(st.st_size) + 1));
    size_t have = 0;
    for (;;) {
      if (have == out.size()) {
        if (have >= limit) break;
        out.resize(std::min(limit, have * 2 + 4096));
      }
      ssize_t n = ::read(file.get(), out.data() + have, out.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return CallError("read", rel, errno);
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    out.resize(have);
    return out;
  }

  base::Error CreateFile(std::string_view rel, std::string_view data, unsigned mode) override {
    if (HoldsNul(rel)) return CallError("create", rel, EINVAL);
    const auto parts = Components(rel);
    if (parts.empty()) return CallError("create", rel, EISDIR);
    auto parent = OpenParent(parts, "create", rel);
    if (!parent.ok()) return parent.error();
    const std::string name(parts.back());
    int fd = ::openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return CallError("create", rel, errno);
    Fd file(fd);
    // The mode is meant exactly (it may be an existing file's), whatever
    // the process's umask would take away.
    if (::fchmod(file.get(), mode) != 0) return CallError("chmod", rel, errno);
    if (base::Error err = file.WriteAll(data)) return base::Errorf("write %s: %w", Shown(rel), err);
    if (::fsync(file.get()) != 0) return CallError("sync", rel, errno);
    return {};
  }

  base::Error Rename(std::string_view from, std::string_view to, bool replace) override {
    const auto from_parts = Components(from);
    const auto to_parts = Components(to);
    const std::string what = base::Sprintf("%s to %s", Shown(from), Shown(to));
    if (from_parts.empty() || to_parts.empty() || HoldsNul(from) || HoldsNul(to)) return CallError("rename", what, EINVAL);
    auto from_dir = OpenParent(from_parts, "rename", from);
    if (!from_dir.ok()) return from_dir.error();
    auto to_dir = OpenParent(to_parts, "rename", to);
    if (!to_dir.ok()) return to_dir.error();
    const std::string from_name(from_parts.back()), to_name(to_parts.back());
    int r = ::renameat2(from_dir->get(), from_name.c_str(), to_dir->get(), to_name.c_str(),
                        replace ? 0 : RENAME_NOREPLACE);
    if (r != 0 && !replace && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: look, then move.
      struct stat st {};
      if (::fstatat(to_dir->get(), to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return CallError("rename", what, EEXIST);
      r = ::renameat(from_dir->get(), from_name.c_str(), to_dir->get(), to_name.c_str());
    }
    if (r != 0) return CallError("rename", what, errno);
    return {};
  }

  base::Error Mkdir(std::string_view rel, unsigned mode) override {
    if (HoldsNul(rel)) return CallError("mkdir", rel, EINVAL);
    const auto parts = Components(rel);
    if (parts.empty()) return CallError("mkdir", rel, EEXIST);
    auto parent = OpenParent(parts, "mkdir", rel);
    if (!parent.ok()) return parent.error();
    const std::string name(parts.back());
    if (::mkdirat(parent->get(), name.c_str(), mode) != 0) return CallError("mkdir", rel, errno);
    return {};
  }

  base::Error Remove(std::string_view rel) override {
    if (HoldsNul(rel)) return CallError("remove", rel, EINVAL);
    return RemoveBeneath(root_, rel, LastLink::kRemoveLink);
  }

 private:
  // The folder holding the last component, no link followed on the way.
  base::Result<Fd> OpenParent(const std::vector<std::string_view>& parts, std::string_view op, std::string_view rel) {
    int fd = parts.size() == 1 ? ::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0)
                               : Openat2(root_.get(), JoinComponents(parts, parts.size() - 1), O_PATH | O_DIRECTORY,
                                         kNoLinks);
    if (fd < 0) return ResolveError(op, rel, errno);
    return Fd(fd);
  }

  base::Result<std::string> ResolveParentThen(const std::vector<std::string_view>& parts) {
    auto parent = Resolve(JoinComponents(parts, parts.size() - 1), FollowLast::kYes);
    if (!parent.ok()) return parent.error();
    return JoinRel(*parent, parts.back());
  }

  // Resolves rel one component at a time, reading each link: a relative
  // one continues from its folder, an absolute one from where the kernel
  // finds it, which must lie below the root. Every folder reached is a
  // real one, so ".." steps back exactly as the kernel would.
  base::Result<std::string> Walk(std::string_view rel) {
    std::vector<std::string> at;  // real folders below the root
    std::deque<std::string> left;
    for (std::string_view part : Components(rel)) left.emplace_back(part);
    int links = 0;
    while (!left.empty()) {
      std::string name = std::move(left.front());
      left.pop_front();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (at.empty()) return ResolveError("open", rel, EXDEV);
        at.pop_back();
        continue;
      }
      auto folder = OpenFolder(at, rel);
      if (!folder.ok()) return folder.error();
      struct stat st {};
      if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return CallError("open", rel, errno);
        // A tail that does not exist yet is kept as written.
        at.push_back(std::move(name));
        for (std::string& part : left) {
          if (part == "..") return CallError("open", rel, ENOENT);
          if (!part.empty() && part != ".") at.push_back(std::move(part));
        }
        return JoinAll(at);
      }
      if (!S_ISLNK(st.st_mode)) {
        if (!left.empty() && !S_ISDIR(st.st_mode)) return CallError("open", rel, ENOTDIR);
        at.push_back(std::move(name));
        continue;
      }
      if (++links > kMaxLinksPerPath) return CallError("open", rel, ELOOP);
      auto target = ReadLink(folder->get(), name, rel);
      if (!target.ok()) return target.error();
      if (!target->empty() && (*target)[0] == '/') {
        auto inside = AbsoluteBelowRoot(*target, rel);
        if (!inside.ok()) {
          // A link leading nowhere is itself the last thing that exists.
          if (left.empty() && platform::ErrnoOf(inside.error()) == ENOENT) {
            at.push_back(std::move(name));
            return JoinAll(at);
          }
          return inside.error();
        }
        at.clear();
        for (std::string_view part : Components(*inside)) at.emplace_back(part);
        continue;
      }
      const auto parts = Split(*target);
      left.insert(left.begin(), parts.begin(), parts.end());
    }
    return JoinAll(at);
  }

  // The folder at (real components below the root), no link followed.
  base::Result<Fd> OpenFolder(const std::vector<std::string>& at, std::string_view rel) {
    int fd = at.empty() ? ::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0)
                        : Openat2(root_.get(), JoinAll(at), O_PATH | O_DIRECTORY, kNoLinks);
    if (fd < 0) return ResolveError("open", rel, errno);
    return Fd(fd);
  }

  static base::Result<std::string> ReadLink(int folder, const std::string& name, std::string_view rel) {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(folder, name.c_str(), buf.data(), buf.size());
    if (n < 0) return CallError("readlink", rel, errno);
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // Where an absolute link target leads, as a path below the root, found
  // by the kernel from "/" (a target that does not exist yet by its
  // folder); a place outside the root is an escape.
  base::Result<std::string> AbsoluteBelowRoot(const std::string& target, std::string_view rel) {
    int fd = ::open(target.c_str(), O_PATH | O_CLOEXEC);
    std::string tail;
    if (fd < 0 && errno == ENOENT) {
      const size_t slash = target.find_last_of('/');
      tail = target.substr(slash + 1);
      const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
      if (!tail.empty() && tail != "." && tail != "..") fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      else errno = ENOENT;
    }
    if (fd < 0) return CallError("open", rel, errno);
    Fd opened(fd);
    auto real = FdPath(opened.get());
    if (!real.ok()) return real.error();
    auto below = BelowRoot(*real, rel);
    if (!below.ok() || tail.empty()) return below;
    return below->empty() ? tail : *below + "/" + tail;
  }

  static std::string JoinAll(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
      if (!out.empty()) out += '/';
      out += p;
    }
    return out;
  }

  // Every component of a link's target, ".." included.
  static std::vector<std::string> Split(std::string_view target) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= target.size()) {
      size_t end = target.find('/', start);
      if (end == std::string_view::npos) end = target.size();
      out.emplace_back(target.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  base::Result<std::string> BelowRoot(const std::string& real, std::string_view rel) const {
    if (real == real_) return std::string();
    const std::string prefix = real_ == "/" ? real_ : real_ + "/";
    if (real.size() > prefix.size() && real.compare(0, prefix.size(), prefix) == 0) return real.substr(prefix.size());
    return base::Errorf("open %s: %w", Shown(rel), ErrEscapesFromParent());
  }

  Fd root_;
  std::string real_;  // the root's own path, links resolved
};

}  // namespace

base::Result<std::unique_ptr<RootedDir>> OpenRootedDir(const std::string& root) {
  int fd;
  do fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError("open project root " + root, errno);
  Fd dir(fd);
  auto real = FdPath(dir.get());
  if (!real.ok()) return real.error();
  return std::unique_ptr<RootedDir>(std::make_unique<LinuxRootedDir>(std::move(dir), std::move(*real)));
}

}  // namespace platform
