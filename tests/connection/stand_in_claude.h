// The Claude Code stand-in of the runtime tests, put on a test daemon's
// PATH as `claude`. Its targets define CORUND_SOURCE_DIR_FALLBACK.
#pragma once

#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace conntest {

// The checkout the stand-ins are read from: CORUND_SOURCE_DIR, else the
// one this build was made from.
inline std::string SourceDir() {
  const char* src = std::getenv("CORUND_SOURCE_DIR");
  return src && *src ? src : CORUND_SOURCE_DIR_FALLBACK;
}

// Writes bin_dir/claude, a script that runs the stand-in with `env` (shell
// assignments such as "FAKE_CLAUDE_LOG='/tmp/x'") set for it.
inline base::Error WriteStandInClaude(const std::string& bin_dir, const std::string& env) {
  if (base::Error err = base::MkdirAll(bin_dir)) return err;
  return base::WriteFileInPlace(bin_dir + "/claude",
                                "#!/bin/sh\n" + env + " exec /usr/bin/python3 '" + SourceDir() +
                                    "/tests/runtimes/claude/fake_claude/claude' \"$@\"\n",
                                0755);
}

}  // namespace conntest
