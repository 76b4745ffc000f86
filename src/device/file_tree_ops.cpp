// Deleting, moving and creating: the operations that change the tree's
// shape. None of them follows a link at the path's end: a link is deleted
// or moved itself.
#include <cerrno>

#include "device/failures.h"
#include "device/file_ops.h"
#include "device/identity.h"
#include "device/paths.h"
#include "device/rel_path.h"
#include "platform/sys_error.h"

namespace device {

namespace {

bool Gone(const base::Error& err) {
  return err.Is(base::ErrNotExist()) || platform::ErrnoOf(err) == ENOTDIR;
}

// A folder that holds a ".git" or a denied location is refused as that
// place would be: moving or deleting the folder takes it along.
base::Error refuseHolder(platform::RootedDir& dir, const std::string& path) {
  auto info = dir.Lstat(path);
  if (!info.ok() || info->kind != platform::FileKind::kDir) return {};
  auto holds = holdsGuarded(dir, path);
  if (!holds.ok()) return holds.error();
  return *holds ? ErrDeniedPath() : base::Error();
}

}  // namespace

base::Error removeTree(platform::RootedDir& dir, std::string_view path) {
  auto top = dir.Lstat(path);
  if (!top.ok()) return Gone(top.error()) ? base::Error() : top.error();
  if (top->kind != platform::FileKind::kDir) {
    base::Error err = dir.Remove(path);
    return err && !Gone(err) ? err : base::Error();
  }
  // Depth first with a stack of its own, so that a deep tree costs memory,
  // not the task's stack: each folder is emptied, then removed.
  struct Folder {
    std::string path;
    bool emptied = false;
  };
  std::vector<Folder> stack{{std::string(path)}};
  while (!stack.empty()) {
    if (stack.back().emptied) {
      base::Error err = dir.Remove(stack.back().path);
      if (err && !Gone(err)) return err;
      stack.pop_back();
      continue;
    }
    stack.back().emptied = true;
    const std::string folder = stack.back().path;
    auto entries = dir.ReadDir(folder);
    if (!entries.ok()) {
      if (Gone(entries.error())) continue;
      return entries.error();
    }
    for (const platform::DirEntry& e : *entries) {
      const std::string child = JoinRel(folder, e.name);
      if (e.kind == platform::FileKind::kDir) {
        stack.push_back({child});
        continue;
      }
      base::Error err = dir.Remove(child);
      if (err && !Gone(err)) return err;
    }
  }
  return {};
}

FsResponse opDelete(const Project& p, const FsRequest& req) {
  FsResponse a = Started(req);
  auto r = openRooted(p, req.RelPath, true, Access::kChange, platform::FollowLast::kNo);
  if (!r.ok()) return failed(r.error(), std::move(a));
  if (base::Error err = refuseHolder(*r->dir, r->resolved)) return failed(err, std::move(a));
  if (base::Error err = removeTree(*r->dir, r->resolved)) return failed(err, std::move(a));
  return a;
}

FsResponse opMove(const Project& p, const FsRequest& req) {
  FsResponse a = Started(req);
  auto from = openRooted(p, req.From, true, Access::kChange, platform::FollowLast::kNo);
  if (!from.ok()) return failed(from.error(), std::move(a));
  auto to_clean = cleanRel(req.To, true);
  if (!to_clean.ok()) return failed(to_clean.error(), std::move(a));
  auto to = resolveRooted(*from->dir, *to_clean, true, Access::kChange, platform::FollowLast::kNo);
  if (!to.ok()) return failed(to.error(), std::move(a));
  if (base::Error err = refuseHolder(*from->dir, from->resolved)) return failed(err, std::move(a));
  auto conflict = [&] {
    a.OK = false;
    a.Conflict = true;
    a.Error = "destination exists";
    return a;
  };
  if (from->dir->Lstat(*to).ok()) return conflict();
  // The kernel refuses to replace what appeared at the destination since.
  base::Error err = from->dir->Rename(from->resolved, *to, false);
  if (!err) return a;
  if (platform::ErrnoOf(err) == EEXIST) return conflict();
  if (err.Is(base::ErrNotExist())) {
    a.OK = false;
    a.NotFound = true;
    a.Error = "source not found";
    return a;
  }
  return failed(err, std::move(a));
}

FsResponse opMkdir(const Project& p, const FsRequest& req) {
  FsResponse a = Started(req);
  auto r = openRooted(p, req.RelPath, false, Access::kChange);
  if (!r.ok()) return failed(r.error(), std::move(a));
  if (base::Error err = mkdirAll(*r->dir, r->resolved)) return failed(err, std::move(a));
  return a;
}

}  // namespace device
