// A scripted stand-in for an agent program, written once per benchmark
// process into a folder of its own, with the runtimes' log silenced.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/files.h"
#include "observability/log.h"
#include "observability/logger.h"

namespace runtimes_bench {

struct StandIn {
  std::string dir, program;
};

// Writes script as folder/name (mode 0700) under the temporary folder.
// Without it a benchmark would time only failed starts, so a failure ends
// the process.
inline StandIn WriteStandIn(const std::string& folder, const std::string& name, const char* script) {
  StandIn s;
  s.dir = base::JoinPath(base::TempDir(), folder);
  s.program = base::JoinPath(s.dir, name);
  base::Error err = base::MkdirAll(s.dir);
  if (!err) err = base::WriteFileAtomic(s.program, script, 0700);
  if (err) {
    std::fprintf(stderr, "%s: %s\n", folder.c_str(), err.Message().c_str());
    std::abort();
  }
  // The runtimes' log lines would swamp the figures.
  observability::SetDefault(std::make_shared<observability::Logger>(observability::Logger::Options{}));
  return s;
}

}  // namespace runtimes_bench
