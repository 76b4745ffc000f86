// Where the running program file lives.
#pragma once

#include <string>

namespace platform {

// The running program file; empty when the system cannot tell.
std::string ExecutablePath();
// The folder of the running program file; empty when the system cannot tell.
std::string ExecutableDir();
// The file name of the program called name on this platform (name itself
// here; with ".exe" where programs carry it).
std::string ProgramFileName(const std::string& name);

}  // namespace platform
