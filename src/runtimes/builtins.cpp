// The runtimes this program carries, registered by one explicit call so
// that the registry never depends on which object files the linker keeps.
#include "runtimes/acp/acp_runtime.h"
#include "runtimes/claude/claude_runtime.h"
#include "runtimes/planner/planner.h"
#include "runtimes/registry.h"

namespace runtimes {

void RegisterBuiltins() {
  RegisterACPRuntimes();
  Register("claude_code", NewClaudeCodeRuntime);
  Register("orchestrator_planner", NewOrchestratorPlannerRuntime);
}

}  // namespace runtimes
