/*
 * Opens the project root for one request and resolves a cleaned path beneath it. A path is refused
 * for its name as written and again for the names the rooted directory resolved it to. openRooted
 * chains cleanRel, the opener and resolveRooted, and ReadRooted wraps it for a plain read.
 */
#include "device/rooted.h"

#include "device/identity.h"
#include "device/paths.h"

namespace device {

const platform::RootedDirOpener& SystemOpener() {
  static const platform::RootedDirOpener open = platform::OpenRootedDir;
  return open;
}

base::Result<std::string> resolveRooted(platform::RootedDir& dir, const std::string& clean, bool not_root,
                                        Access access, platform::FollowLast follow_last) {
  const bool changing = access == Access::kChange;
  // Refused before Resolve, so a change aimed at a ".git" never touches the file system.
  if (changing && gitInternalPath(clean)) return ErrDeniedPath();
  auto resolved = dir.Resolve(clean == "." ? "" : clean, follow_last);
  if (!resolved.ok()) return resolved.error();
  if (not_root && resolved->empty()) return ErrEscapesRoot();
  // The root has no names to judge, so it skips the denied checks.
  if (resolved->empty()) return resolved;
  // Judged by the names the kernel resolved to, each replaced by the
  // guarded name it is another name of.
  const std::string named = namedAs(dir, *resolved);
  if (deniedPath(named) || (changing && gitInternalPath(named))) return ErrDeniedPath();
  // A hard link elsewhere to a denied file is refused even when every name on the path is allowed.
  if (sharesDeniedFile(dir, *resolved)) return ErrDeniedPath();
  return resolved;
}

base::Result<Rooted> openRooted(const Project& project, std::string_view path, bool not_root, Access access,
                                platform::FollowLast follow_last) {
  if (project.root.empty()) return ErrNoProjectRoot();
  auto clean = cleanRel(path, not_root);
  if (!clean.ok()) return clean.error();
  auto dir = project.open(project.root);
  if (!dir.ok()) return dir.error();
  auto resolved = resolveRooted(**dir, *clean, not_root, access, follow_last);
  if (!resolved.ok()) return resolved.error();
  return Rooted{std::move(*dir), std::move(*clean), std::move(*resolved)};
}

base::Result<std::string> ReadRooted(const std::string& root, std::string_view path, size_t limit,
                                     const platform::RootedDirOpener& open) {
  auto r = openRooted(Project{root, open}, path, false, Access::kRead);
  if (!r.ok()) return r.error();
  return r->dir->ReadFile(r->resolved, limit);
}

}  // namespace device
