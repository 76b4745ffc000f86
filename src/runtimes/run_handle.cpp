/*
 * Builds a run's lifecycle events and, when a round run ends, reads the worker record from the
 * gathered reply text and hands it to the run's hook.
 */
#include "runtimes/run_handle.h"

#include "agentproto/run.h"
#include "base/format.h"
#include "runtimes/claude/claude_seams.h"
#include "runtimes/log.h"
#include "runtimes/reply_parse.h"

namespace runtimes {

RunEvent LifecycleEvent(const std::string& run_id, const std::string& agent_id, std::string_view phase,
                        std::string detail) {
  auto ev = std::make_unique<agentproto::RunLifecycle>();
  ev->TaskID = run_id;
  ev->Phase = std::string(phase);
  ev->Detail = std::move(detail);
  ev->AgentID = agent_id;
  return ev;
}

void FireWorkerEmit(const base::Context& ctx, const AgentRunHandle& h, std::string_view prefix) {
  // A RoundID of zero or less is outside rounds; without a hook or a round nothing is parsed or
  // logged.
  if (!h.hook || h.input.RoundID <= 0) return;
  auto data = ParseWorkerEmit(h.Text());
  if (!data.ok()) {
    LogLine(base::Sprintf("%s: worker emit skip agentID=%s: %v", std::string(prefix), h.input.GlobalAgentID,
                          data.error()));
    return;
  }
  // Parse failures and hook errors are only logged; the caller gets nothing back.
  if (auto err = h.hook(ctx, *data, EmitContextOf(h.input)))
    LogLine(base::Sprintf("%s: worker emit hook failed agentID=%s: %v", std::string(prefix), h.input.GlobalAgentID,
                          err));
}

}  // namespace runtimes
