// Forking children from one long-lived task (internal to the process layer).
//
// The kernel sends a child's parent-death signal when the *thread* that
// forked it ends, not the process; children forked from short-lived tasks
// would be killed the moment their task returned. All forks therefore
// happen on one task that lives as long as the daemon.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/result.h"

namespace platform::internal {

struct SpawnSpec {
  std::string path;               // resolved program path
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;
  std::string dir;
  int stdio[3] = {-1, -1, -1};    // installed as 0, 1, 2; -1 keeps the daemon's
  // When set, an environment entry (NAME=value) that the child and its
  // descendants carry: a guard forked beside the program ends every process
  // carrying it once the program has ended (ProcessOptions).
  std::string descendants_marker;
  // The child restricts itself with Landlock's scopes before it execs
  // (landlock_scopes.h); a failure to do so fails the start.
  bool landlock_scopes = false;
};

// The child's pid once it has started the program; it leads its own
// process group and gets SIGKILL when the daemon dies.
base::Result<pid_t> Spawn(const SpawnSpec& spec);

// Runs job on the forking task and waits for it.
void RunOnSpawnThread(const std::function<void()>& job);

}  // namespace platform::internal
