// Writing a file as text or as bytes: both replace the file through a
// temporary file beside it and a rename, so a reader sees the old or the
// new contents and a failed write leaves the old ones.
#include <chrono>

#include "base/format.h"
#include "device/failures.h"
#include "device/file_ops.h"
#include "device/rel_path.h"
#include "platform/sys_error.h"

namespace device {

namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Puts data at path with mode; false, with the answer filled in, when it
// failed, which leaves the old file and no temporary file behind.
bool ReplaceFile(const Project& p, platform::RootedDir& dir, const std::string& path, std::string_view data,
                 unsigned mode, bool existed, FsResponse& a) {
  const std::string tmp = JoinRel(ParentRel(path), base::Sprintf(".%s.kv-%d.tmp", BaseRel(path), NowNanos()));
  if (base::Error err = dir.CreateFile(tmp, data, mode)) {
    dir.Remove(tmp).IgnoreError();  // may not exist; the write's own failure is what the dashboard needs
    a = failed(err, std::move(a));
    return false;
  }
  // The watcher sees the rename as a file moved in; the note tells it the
  // file was there before.
  const bool noted = existed && p.replacing;
  if (noted) p.replacing->Note(path);
  if (base::Error err = dir.Rename(tmp, path, true)) {
    if (noted) p.replacing->Take(path);
    dir.Remove(tmp).IgnoreError();  // as above
    a = existed ? failedReplace(err, std::move(a)) : failed(err, std::move(a));
    return false;
  }
  return true;
}

// The steps write and writeBytes share once the data is known.
FsResponse WriteFile(const Project& p, const FsRequest& req, std::string_view data, FsResponse a) {
  auto r = openRooted(p, req.RelPath, true, Access::kChange);
  if (!r.ok()) return failed(r.error(), std::move(a));
  std::optional<platform::FileInfo> existing;
  if (!checkWritable(*r->dir, r->resolved, req.ExpectedMtime, a, existing)) return a;
  if (base::Error err = mkParent(*r->dir, r->resolved)) return failed(err, std::move(a));
  // The existing file's permission bits carry over.
  const unsigned mode = existing ? existing->mode : kNewFileMode;
  if (!ReplaceFile(p, *r->dir, r->resolved, data, mode, existing.has_value(), a)) return a;
  a.Created = !existing;
  if (auto after = r->dir->Lstat(r->resolved); after.ok()) a.Mtime = mtimeOf(after->mtime_ns);
  return a;
}

}  // namespace

bool checkWritable(platform::RootedDir& dir, std::string_view path, std::optional<double> expected, FsResponse& a,
                   std::optional<platform::FileInfo>& existing) {
  existing.reset();
  auto info = dir.Lstat(path);
  if (!info.ok()) {
    if (info.error().Is(base::ErrNotExist())) return true;
    a = failed(info.error(), std::move(a));
    return false;
  }
  // A link still last after resolution points at nothing: the write makes
  // a new file in its place, with a new file's mode rather than the link's.
  if (info->kind == platform::FileKind::kLink) return true;
  if (expected && mtimeOf(info->mtime_ns) > *expected + kMtimeSlack) {
    a.OK = false;
    a.Conflict = true;
    a.Error = "stale mtime";
    return false;
  }
  existing = *info;
  return true;
}

base::Error mkdirAll(platform::RootedDir& dir, std::string_view path) {
  size_t end = 0;
  while (end < path.size()) {
    end = path.find('/', end + 1);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view prefix = path.substr(0, end);
    auto info = dir.Lstat(prefix);
    if (info.ok() && info->kind == platform::FileKind::kDir) continue;
    if (info.ok()) return platform::SysError(base::Sprintf("mkdir %s", prefix), ENOTDIR);
    if (!info.error().Is(base::ErrNotExist())) return info.error();
    base::Error err = dir.Mkdir(prefix, kNewFolderMode);
    if (!err) continue;
    // Made meanwhile by someone else: fine when it is a folder.
    auto again = dir.Lstat(prefix);
    if (platform::ErrnoOf(err) == EEXIST && again.ok() && again->kind == platform::FileKind::kDir) continue;
    return err;
  }
  return {};
}

base::Error mkParent(platform::RootedDir& dir, std::string_view path) {
  const std::string_view parent = ParentRel(path);
  if (parent.empty()) return {};
  return mkdirAll(dir, parent);
}

FsResponse opWrite(const Project& p, const FsRequest& req) { return WriteFile(p, req, req.Content, Started(req)); }

FsResponse opWriteBytes(const Project& p, const FsRequest& req) {
  FsResponse a = Started(req);
  // Refused before the path is looked at: the bytes alone decide.
  if (req.Data.data.size() > kByteLimit) return tooLarge(std::move(a));
  return WriteFile(p, req, req.Data.data, std::move(a));
}

}  // namespace device
