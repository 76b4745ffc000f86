// Finding a program the way a shell does.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace platform {

// "executable file not found in $PATH".
const base::Error& ErrNotFound();

// A name with a "/" is taken as a path and only checked. Otherwise the
// daemon's $PATH is searched; relative entries (".", "", "bin") are skipped,
// so a program planted in the working folder is never picked up by name.
// Failure: `exec: "name": executable file not found in $PATH`, which Is()
// ErrNotFound().
base::Result<std::string> LookPath(const std::string& name);
// The same search over path_list (a $PATH value) instead of the daemon's.
base::Result<std::string> LookPathIn(const std::string& name, const std::string& path_list);

}  // namespace platform
