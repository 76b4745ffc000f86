#include "device/identity.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "device/paths.h"
#include "device/rel_path.h"
#include "platform/sys_error.h"

namespace device {

namespace {

// Bounds what one request may look at to find a hard link's other names.
constexpr size_t kMaxDeniedFiles = 4096;
constexpr int kMaxDeniedDepth = 6;

bool SameFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool Guarded(const std::string& path) { return deniedPath(path) || gitInternalPath(path); }

// The regular files at or below path (a denied location), depth first,
// no link followed, at most kMaxDeniedFiles in all.
void DeniedFiles(platform::RootedDir& dir, const std::string& path, int depth,
                 std::vector<platform::FileInfo>& out) {
  auto info = dir.Lstat(path);
  if (!info.ok() || out.size() >= kMaxDeniedFiles) return;
  if (info->kind == platform::FileKind::kFile) out.push_back(*info);
  if (info->kind != platform::FileKind::kDir || depth >= kMaxDeniedDepth) return;
  auto entries = dir.ReadDir(path);
  if (!entries.ok()) return;
  for (const platform::DirEntry& e : *entries) DeniedFiles(dir, JoinRel(path, e.name), depth + 1, out);
}

// The denied files directly reachable from folder by the tables' names.
void DeniedFilesOf(platform::RootedDir& dir, const std::string& folder, std::vector<platform::FileInfo>& out) {
  for (const std::string& name : guardedNames()) {
    const std::string top = JoinRel(folder, name);
    if (deniedPath(top)) {
      DeniedFiles(dir, top, 0, out);
      continue;
    }
    // .git and .config hold denied places without being one.
    auto entries = dir.ReadDir(top);
    if (!entries.ok()) continue;
    for (const platform::DirEntry& e : *entries)
      if (deniedPath(JoinRel(top, e.name))) DeniedFiles(dir, JoinRel(top, e.name), 1, out);
  }
}

}  // namespace

std::string namedAs(platform::RootedDir& dir, const std::string& resolved) {
  std::string out;
  size_t start = 0;
  bool exists = true;
  while (start <= resolved.size()) {
    size_t end = resolved.find('/', start);
    if (end == std::string::npos) end = resolved.size();
    std::string name = resolved.substr(start, end - start);
    const std::string parent = out;
    start = end + 1;
    if (exists) {
      auto info = dir.Lstat(JoinRel(parent, name));
      exists = info.ok();
      const std::string folded = foldSegment(name);
      const auto& names = guardedNames();
      const bool is_guarded = std::find(names.begin(), names.end(), folded) != names.end();
      for (const std::string& guarded : names) {
        if (!exists || is_guarded) break;
        auto other = dir.Lstat(JoinRel(parent, guarded));
        if (other.ok() && SameFile(*info, *other)) {
          name = guarded;
          break;
        }
      }
    }
    out = JoinRel(parent, name);
  }
  return out;
}

bool sharesDeniedFile(platform::RootedDir& dir, const std::string& resolved) {
  // The file may be the path's last component or one before a tail that
  // cannot exist below it: either way the system calls pass through it.
  std::string path;
  std::optional<platform::FileInfo> info;
  for (size_t start = 0; start <= resolved.size();) {
    size_t end = resolved.find('/', start);
    if (end == std::string::npos) end = resolved.size();
    path = resolved.substr(0, end);
    auto step = dir.Lstat(path);
    if (!step.ok()) return false;
    if (step->kind == platform::FileKind::kFile) {
      info = *step;
      break;
    }
    start = end + 1;
  }
  if (!info || info->links < 2) return false;
  std::vector<platform::FileInfo> denied;
  DeniedFilesOf(dir, "", denied);
  const std::string_view folder = ParentRel(path);
  if (!folder.empty()) DeniedFilesOf(dir, std::string(folder), denied);
  for (const platform::FileInfo& d : denied)
    if (SameFile(*info, d)) return true;
  return false;
}

base::Result<bool> holdsGuarded(platform::RootedDir& dir, const std::string& resolved) {
  std::vector<std::string> pending{resolved};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    auto entries = dir.ReadDir(folder);
    if (!entries.ok()) {
      if (entries.error().Is(base::ErrNotExist()) || platform::ErrnoOf(entries.error()) == ENOTDIR) continue;
      return entries.error();
    }
    for (const platform::DirEntry& e : *entries) {
      const std::string child = JoinRel(folder, e.name);
      if (Guarded(child)) return true;
      if (e.kind == platform::FileKind::kDir) pending.push_back(child);
    }
  }
  return false;
}

}  // namespace device
