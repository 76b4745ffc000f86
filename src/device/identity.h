// Other names of the guarded places: a file system that folds case or
// Unicode, a bind mount or a hard link gives one folder or file several
// names, and the path rules must see the one they guard.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/rooted_dir.h"

namespace device {

// resolved (a path Resolve gave) with each existing component that is the
// same file as a guarded name in its folder (.ssh, .git, hooks, ...)
// written as that name.
std::string namedAs(platform::RootedDir& dir, const std::string& resolved);

// Whether the file at resolved, or one the path passes through, has
// another name in a denied location of its own folder or of the root (a
// hard link to .git/config or .ssh/id_rsa).
bool sharesDeniedFile(platform::RootedDir& dir, const std::string& resolved);

// Whether anything below the folder at resolved is a denied location or a
// ".git": moving or deleting the folder would move or delete it along.
base::Result<bool> holdsGuarded(platform::RootedDir& dir, const std::string& resolved);

}  // namespace device
