// Listing a folder and reading a file as text or as bytes.
#include <cstring>

#include "base/utf8.h"
#include "device/failures.h"
#include "device/file_ops.h"
#include "device/paths.h"
#include "device/rel_path.h"

namespace device {

namespace {

// Left out of every listing, at any depth; still listed when asked for.
constexpr std::string_view kTreeSkip[] = {".git", "node_modules", ".next", "dist", "build", ".kelvane"};

// The whole name is compared exactly, so "build2" and ".gitignore" are still listed.
bool Skipped(std::string_view name) {
  for (std::string_view s : kTreeSkip)
    if (name == s) return true;
  return false;
}

// Whether an entry would show what the path rules refuse: by its path as
// the dashboard sees it, by where its folder resolves, or, for a link, by
// where the link leads.
bool HiddenEntry(platform::RootedDir& dir, const Rooted& folder, const std::string& shown,
                 const platform::DirEntry& e) {
  if (deniedPath(shown)) return true;
  // The entry's real location is joined to the folder's resolved path, which may differ from the
  // shown one.
  const std::string real = JoinRel(folder.resolved, e.name);
  if (deniedPath(real)) return true;
  if (e.kind != platform::FileKind::kLink) return false;
  auto target = dir.Resolve(real, platform::FollowLast::kYes);
  // A link whose target cannot be resolved, or resolves to an empty path, is not hidden by this
  // check.
  return target.ok() && !target->empty() && deniedPath(*target);
}

}  // namespace

base::Result<std::vector<platform::DirEntry>> readDir(platform::RootedDir& dir, std::string_view path) {
  return dir.ReadDir(path);
}

std::optional<platform::FileInfo> statFile(platform::RootedDir& dir, std::string_view path, FsResponse& a) {
  auto info = dir.Lstat(path);
  // A link that is still the last component after resolution leads nowhere.
  if ((info.ok() && info->kind == platform::FileKind::kLink) || (!info.ok() && info.error().Is(base::ErrNotExist()))) {
    a.OK = false;
    a.NotFound = true;
    a.Error = "file not found";
    return std::nullopt;
  }
  // Any other lookup failure goes through failed, which gives it the escape or locked text where
  // one applies.
  if (!info.ok()) {
    a = failed(info.error(), std::move(a));
    return std::nullopt;
  }
  if (info->kind == platform::FileKind::kDir) {
    a.OK = false;
    a.Error = "path is a directory";
    return std::nullopt;
  }
  return *info;
}

Sniffed sniffText(std::string_view bytes) {
  Sniffed s;
  // Only the first kSniffWindow bytes are searched for a NUL byte, but UTF-8 validity is checked
  // over the whole input.
  s.binary = std::memchr(bytes.data(), '\0', std::min(bytes.size(), kSniffWindow)) != nullptr;
  if (!s.binary) s.non_utf8 = !base::ValidUtf8(bytes);
  return s;
}

bool headIsBinary(platform::RootedDir& dir, std::string_view path) {
  auto head = dir.ReadFile(path, kSniffWindow);
  // A head that cannot be read counts as text.
  return head.ok() && std::memchr(head->data(), '\0', head->size()) != nullptr;
}

FsResponse opTree(const Project& p, const FsRequest& req) {
  FsResponse a = Started(req);
  auto r = openRooted(p, req.RelPath, false, Access::kRead);
  if (!r.ok()) return failed(r.error(), std::move(a));
  auto listed = readDir(*r->dir, r->resolved);
  if (!listed.ok()) {
    // Only a missing folder gets the notFound answer; any other read error keeps its own text.
    if (!listed.error().Is(base::ErrNotExist())) return failed(listed.error(), std::move(a));
    a.OK = false;
    a.NotFound = true;
    a.Error = "directory not found";
    return a;
  }
  std::vector<TreeEntry> entries;
  for (const platform::DirEntry& e : *listed) {
    if (Skipped(e.name)) continue;
    const std::string shown = JoinRel(r->clean, e.name);
    if (HiddenEntry(*r->dir, *r, shown, e)) continue;
    const bool is_dir = e.kind == platform::FileKind::kDir;
    // Folders are sent with size 0; each entry carries its bare name and the path the dashboard
    // uses.
    entries.push_back({e.name, shown, is_dir ? "dir" : "file", is_dir ? 0 : e.size});
  }
  a.Entries = std::move(entries);
  return a;
}

FsResponse opRead(const Project& p, const FsRequest& req) {
  FsResponse a = Started(req);
  auto r = openRooted(p, req.RelPath, false, Access::kRead);
  if (!r.ok()) return failed(r.error(), std::move(a));
  auto info = statFile(*r->dir, r->resolved, a);
  if (!info) return a;
  // Mtime and Sniffed are set before the size test, so a truncated answer still carries them.
  a.Mtime = mtimeOf(info->mtime_ns);
  a.Sniffed = true;
  if (info->size > static_cast<int64_t>(kTextLimit)) {
    a.Truncated = true;
    // Above 2,000,000 bytes no content is read; only the first 8,192 bytes are read to tell binary
    // from text.
    a.Binary = headIsBinary(*r->dir, r->resolved);
    return a;
  }
  // One byte past the limit tells a file that grew since it was looked at.
  auto data = r->dir->ReadFile(r->resolved, kTextLimit + 1);
  if (!data.ok()) return failed(data.error(), std::move(a));
  if (data->size() > kTextLimit) {
    a.Truncated = true;
    // The data holds more than 2,000,000 bytes here, so the 8,192-byte window lies inside it.
    a.Binary = std::memchr(data->data(), '\0', kSniffWindow) != nullptr;
    return a;
  }
  const Sniffed s = sniffText(*data);
  a.Binary = s.binary;
  a.NonUtf8 = s.non_utf8;
  // Content is sent only for text that is valid UTF-8; otherwise the flags say why it is missing.
  if (!s.binary && !s.non_utf8) a.Content = std::move(*data);
  return a;
}

FsResponse opReadBytes(const Project& p, const FsRequest& req) {
  FsResponse a = Started(req);
  auto r = openRooted(p, req.RelPath, false, Access::kRead);
  if (!r.ok()) return failed(r.error(), std::move(a));
  auto info = statFile(*r->dir, r->resolved, a);
  if (!info) return a;
  a.Mtime = mtimeOf(info->mtime_ns);
  a.Size = info->size;
  // An unchanged mtime is answered with notModified, the size and the mtime, but no data.
  if (req.IfMtime && *req.IfMtime == a.Mtime) {
    a.NotModified = true;
    return a;
  }
  // The size is checked before reading and again after it: a 10,485,761-byte file fails this test,
  // and a file that grew past the limit after the stat fails the second, because one extra byte is
  // read.
  if (info->size > static_cast<int64_t>(kByteLimit)) return tooLarge(std::move(a));
  auto data = r->dir->ReadFile(r->resolved, kByteLimit + 1);
  if (!data.ok()) return failed(data.error(), std::move(a));
  if (data->size() > kByteLimit) return tooLarge(std::move(a));
  a.Data.data = std::move(*data);
  return a;
}

}  // namespace device
