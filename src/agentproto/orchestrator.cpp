/*
 * Instantiates Record's members for the three orchestrator records once, and maps a plan's Status
 * onto its frame type name.
 */
#include "agentproto/orchestrator.h"

#include "agentproto/record_impl.h"

namespace agentproto {

template class Record<PlanCreated>;
template class Record<TaskStatusUpdate>;
template class Record<PlanStatusUpdate>;

std::string PlanStatusUpdate::Type() const {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"running", "orchestrator.plan_running"},   {"blocked", "orchestrator.plan_blocked"},
      {"complete", "orchestrator.plan_complete"}, {"failed", "orchestrator.plan_failed"},
      {"cancelled", "orchestrator.plan_cancelled"}, {"needs_approval", "orchestrator.plan_needs_approval"},
  };
  // Linear scan with exact comparison: "Running" or "running " misses every entry and yields the
  // unknown name.
  for (const auto& [status, name] : kNames)
    if (Status == status) return std::string(name);
  return "orchestrator.plan_unknown";
}

}  // namespace agentproto
