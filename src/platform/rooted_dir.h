// A project folder opened once, through which every path is resolved by
// the kernel beneath it: the dashboard names files of the project, and no
// name it sends, nor any link an agent leaves in the tree, may reach a file
// outside.
//
// Resolve follows links while they stay beneath the root and gives the
// path they lead to; every other call takes such a resolved path and
// follows no link at all, so a link swapped in after the resolution makes
// the call fail rather than lead elsewhere. A link written as an absolute
// path is refused even when it points inside the root: the kernel's
// beneath-resolution never starts again from "/".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform {

// "path escapes from parent": a resolution that would leave the root
// through "..", an absolute path or link, or a link pointing out.
const base::Error& ErrEscapesFromParent();

enum class FileKind { kFile, kDir, kLink, kOther };

struct FileInfo {
  FileKind kind = FileKind::kFile;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // nanoseconds since 1970-01-01 UTC
  unsigned mode = 0;     // permission bits
  // Which file this is: two names with the same pair are one file (a hard
  // link, a bind mount, or a spelling the file system folds together).
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;  // names the file has
};

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kFile;
  int64_t size = 0;  // as listed; 0 when the entry could not be looked at
};

enum class FollowLast { kNo, kYes };

class RootedDir {
 public:
  virtual ~RootedDir() = default;

  // The path below the root (slash-separated, "" for the root itself) that
  // rel names once its links are followed; the last component's link only
  // with FollowLast::kYes. A tail that does not exist yet is kept as
  // written after the resolved part that does.
  virtual base::Result<std::string> Resolve(std::string_view rel, FollowLast follow_last) = 0;

  // The calls below take a path Resolve gave ("" for the root) and follow
  // no link anywhere in it. A missing file's error Is(base::ErrNotExist()).

  // The entry itself (a link is described, not followed).
  virtual base::Result<FileInfo> Lstat(std::string_view rel) = 0;
  // Every entry of a folder in the order the system lists them.
  virtual base::Result<std::vector<DirEntry>> ReadDir(std::string_view rel) = 0;
  // Up to limit bytes from the start of a regular file.
  virtual base::Result<std::string> ReadFile(std::string_view rel, size_t limit) = 0;
  // A new file (an existing one is an error) holding data, with exactly
  // these permission bits, synced to disk.
  virtual base::Error CreateFile(std::string_view rel, std::string_view data, unsigned mode) = 0;
  // Moves from to to; with replace false an existing to is an error whose
  // errno is EEXIST, decided by the kernel in the same step.
  virtual base::Error Rename(std::string_view from, std::string_view to, bool replace) = 0;
  virtual base::Error Mkdir(std::string_view rel, unsigned mode) = 0;
  // A file, a link (never what it points to) or an empty folder.
  virtual base::Error Remove(std::string_view rel) = 0;
};

using RootedDirOpener = std::function<base::Result<std::unique_ptr<RootedDir>>(const std::string& root)>;

// Opens root (which may itself be reached through a link) with openat2's
// beneath-resolution.
base::Result<std::unique_ptr<RootedDir>> OpenRootedDir(const std::string& root);

}  // namespace platform
