// File helpers: whole-file reads, atomic writes (temp file beside the target
// then rename, so a reader never sees half a file), private modes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "base/error.h"
#include "base/result.h"

namespace base {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDir = 0700;

// The file's bytes; a missing file gives an error that Is(ErrNotExist()).
Result<std::string> ReadFile(const std::string& path);
// Writes a temp file in the same folder ("<path>.tmp-<12 hex digits>"),
// syncs it and renames it over path. before_rename, when given, runs between
// the two (tests use it to widen the window a kill may fall into).
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = kPrivateFile,
                      const std::function<void()>& before_rename = {});
// Removes the temp files that interrupted atomic writes left in dir: regular
// files named "<name>.tmp-<12 hex digits>" whose name begins with prefix
// ("" for any). Gives the paths removed; a missing folder removes nothing.
std::vector<std::string> RemoveAtomicWriteLeftovers(const std::string& dir, std::string_view prefix = "");
// Truncates and rewrites path where it stands (for files kept open elsewhere).
Error WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode = kPrivateFile);
// Creates path and its missing parents with mode.
Error MkdirAll(const std::string& path, mode_t mode = kPrivateDir);
bool FileExists(const std::string& path);
// Removes a file; a missing one is not an error.
Error RemoveFile(const std::string& path);
// "a/b" + "c" -> "a/b/c".
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// Whether path is folder or lies within it, compared as written (clean,
// absolute paths, such as real paths): "/a/bc" is not within "/a/b".
bool PathWithin(std::string_view path, std::string_view folder);
// An error for errno, shaped like "open /x: no such file or directory";
// ENOENT also wraps ErrNotExist().
Error ErrnoError(std::string_view op, std::string_view path, int err);
// $HOME, else the password database's home folder.
std::string HomeDir();
// $TMPDIR, else /tmp.
std::string TempDir();

}  // namespace base
