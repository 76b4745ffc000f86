// Folders only this user may enter: the desktop keeps its instance socket
// and the files its window opens there.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// Creates dir (mode 0700) unless it exists, and checks that it is a folder
// of this user that nobody else may enter; an error otherwise, so that a
// folder another user made in its place is never used.
base::Error EnsurePrivateDir(const std::string& dir);

// $XDG_RUNTIME_DIR when set, else a private folder of the temporary folder
// named with the user id.
base::Result<std::string> UserRuntimeDir();

}  // namespace platform
