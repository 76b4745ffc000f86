// A real agent program on the daemon's PATH behind a small script that sets
// the variables the daemon does not hand its agents (their model endpoint).
#pragma once

#include <string>

#include "base/files.h"

namespace globaltest {

// bin_dir/name runs target with vars ("A=1 B=2") and its own arguments.
inline base::Error WriteAgentWrapper(const std::string& bin_dir, const std::string& name, const std::string& vars,
                                     const std::string& target) {
  return base::WriteFileInPlace(bin_dir + "/" + name, "#!/bin/sh\n" + vars + " exec '" + target + "' \"$@\"\n", 0755);
}

}  // namespace globaltest
