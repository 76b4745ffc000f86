// The registry of runtimes by id: one process-wide map from a runtime id to
// the function that builds that runtime. RegisterBuiltins fills it once at
// process start, before anything reads the map; the order carries no
// meaning and a second registration of an id replaces the first.
//
// The ids: "claude_code"; the ACP catalogue's "codex_cli", "gemini_cli",
// "cursor_cli", "copilot_cli", "kimi_code", "kimi_cli" and "pi"; "opencode";
// "orchestrator_planner".
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtimes/runtime.h"

namespace runtimes {

class Registry {
 public:
  void Register(const std::string& id, Constructor ctor);
  // Builds the runtime of id from its own copy of cfg (outside the lock);
  // an unknown id is an error naming the registered ids; a constructor's
  // failure is returned unchanged.
  base::Result<std::shared_ptr<Runtime>> New(const std::string& id, Config cfg) const;
  // Every registered id, ascending by bytes.
  std::vector<std::string> RegisteredNames() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Constructor> ctors_;
};

// The process-wide registry and its operations.
Registry& DefaultRegistry();
void Register(const std::string& id, Constructor ctor);
base::Result<std::shared_ptr<Runtime>> New(const std::string& id, Config cfg);
std::vector<std::string> RegisteredNames();

// Registers every runtime this program carries into the process-wide
// registry. Called once by main before anything builds a runtime; calling
// it again replaces the entries with the same constructors.
void RegisterBuiltins();

}  // namespace runtimes
