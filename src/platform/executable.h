// Where the running program file lives.
#pragma once

#include <string>

namespace platform {

// The folder of the running program file; empty when the system cannot tell.
std::string ExecutableDir();

}  // namespace platform
