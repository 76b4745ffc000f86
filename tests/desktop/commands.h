// The commands of desktop-dev, the test program that drives the desktop's
// services from the command line until the desktop program exists. Each
// takes the words after its name and returns the exit code: 0 done, 1
// failed (the error on standard error), 2 a usage error.
#pragma once

#include <string>
#include <vector>

namespace desktopdev {

using Args = std::vector<std::string>;

// config: the resolved profile and issuer, or the configuration error.
int ConfigCommand(const Args& args);

}  // namespace desktopdev
