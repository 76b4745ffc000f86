/*
 * Instantiates the Record members once for each run-related record, matching the extern template
 * declarations in run.h, and decides whether a finish event counts as a success.
 */
#include "agentproto/run.h"

#include "agentproto/record_impl.h"

namespace agentproto {

template class Record<RunInvoke>;
template class Record<RunToken>;
template class Record<RunReasoning>;
template class Record<RunToolCall>;
template class Record<RunLifecycle>;
template class Record<RunFinish>;
template class Record<RunError>;
template class Record<RunClose>;
template class Record<AgentRunCancel>;
template class Record<ActivitySummary>;

bool FinishSucceeded(const RunFinish& f) {
  // An error text wins over any status, so a finish with Status "ok" and Err "timeout" is a
  // failure.
  if (!f.Err.empty()) return false;
  // The comparison is exact and case-sensitive: "end_turn" succeeds, but "End_Turn" or "OK" does
  // not. An empty Status succeeds when Err is also empty.
  static constexpr std::string_view kSuccess[] = {"", "ok", "stop", "success", "end_turn", "finished", "completed"};
  for (auto s : kSuccess)
    if (f.Status == s) return true;
  return false;
}

}  // namespace agentproto
