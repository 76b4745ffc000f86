// Starting a program that outlives the caller: not its child, not in its
// session or process group, and not waited for. The desktop starts its
// installer this way, so that the installer can replace the desktop while
// the desktop quits.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Starts the program at path with args (argv[0] is the path) through a
// double fork: the middle process starts a new session and ends at once, so
// the program is adopted by init and leads no terminal. Its standard
// streams are /dev/null, its signals are the defaults, and it gets the
// caller's environment. Returns once the program has been executed; a
// program that cannot be started is the error
// ("fork/exec <path>: <why>").
base::Error StartDetached(const std::string& path, const std::vector<std::string>& args);

}  // namespace platform
