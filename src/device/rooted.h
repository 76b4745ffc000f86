// The project root opened for one request: every file operation of the
// dashboard, and any other service that reads project files for it, goes
// through openRooted, so the path rules, the rooted resolution and the
// denied locations are checked in one place.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "daemon/replaced_files.h"
#include "platform/rooted_dir.h"

namespace device {

// The rooted directory of the running system.
const platform::RootedDirOpener& SystemOpener();

// The project root, how it is opened, and where a save of an existing
// file is noted before its rename (none when nobody watches).
struct Project {
  const std::string& root;
  const platform::RootedDirOpener& open;
  corund::daemon::ReplacedFiles* replacing = nullptr;
};

// What a caller does with a path. Reading reaches whatever the denied
// locations leave open (git's refs and objects among it); changing also
// keeps off everything of a ".git", which git would run hooks or take
// settings from.
enum class Access { kRead, kChange };

struct Rooted {
  std::unique_ptr<platform::RootedDir> dir;
  std::string clean;     // the path as cleanRel gave it ("." for the root)
  std::string resolved;  // where it leads below the root ("" for the root)
};

// Cleans path (cleanRel), opens the root and resolves the path beneath it,
// the last component's link followed only with follow_last. Refuses, as
// the path rules do, a resolved path that is the root when not_root is set
// or lies in a denied location (or, to change it, in a ".git"), judged by
// the names the kernel resolved to and by identity: a link such as
// x -> .ssh, a folder that is .ssh under another spelling or mount, or a
// second name of a file there must not reach what the path as written
// would be refused for.
base::Result<Rooted> openRooted(const Project& project, std::string_view path, bool not_root, Access access,
                                platform::FollowLast follow_last = platform::FollowLast::kYes);

// Resolves an already cleaned path with the same refusals as openRooted.
base::Result<std::string> resolveRooted(platform::RootedDir& dir, const std::string& clean, bool not_root,
                                        Access access, platform::FollowLast follow_last);

// Up to limit bytes of a project file, with every check of openRooted:
// for services that read project files on the dashboard's behalf.
base::Result<std::string> ReadRooted(const std::string& root, std::string_view path, size_t limit,
                                     const platform::RootedDirOpener& open = SystemOpener());

}  // namespace device
