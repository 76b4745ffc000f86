// Where the orchestrator planner keeps the plans it writes: one file per
// plan, "<plan id>.jsonl" in the orchestration folder, holding one line of
// compact JSON. The daemon only writes these files; the host owns what
// happens to a plan afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace runtimes {

struct OrchestrationAcceptance {
  std::vector<std::string> Commands;  // always written, [] when empty
  std::vector<std::string> Files;
  bool ReadOnly = false;
  static constexpr std::string_view kJsonName = "OrchestrationAcceptance";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("commands", &OrchestrationAcceptance::Commands, base::json::kEmptyAsArray),
                      F("files", &OrchestrationAcceptance::Files, kOmitEmpty),
                      F("readOnly", &OrchestrationAcceptance::ReadOnly, kOmitEmpty)};
  }
  bool operator==(const OrchestrationAcceptance&) const = default;
};

struct OrchestrationBudget {
  int64_t MaxAttempts = 0;
  int64_t MaxWallClockMs = 0;
  int64_t MaxTotalRuns = 0;
  int64_t DoomLoopLimit = 0;
  static constexpr std::string_view kJsonName = "OrchestrationBudget";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("maxAttempts", &OrchestrationBudget::MaxAttempts),
                      F("maxWallClockMs", &OrchestrationBudget::MaxWallClockMs),
                      F("maxTotalRuns", &OrchestrationBudget::MaxTotalRuns),
                      F("doomLoopLimit", &OrchestrationBudget::DoomLoopLimit)};
  }
  bool operator==(const OrchestrationBudget&) const = default;
};

struct OrchestrationBudgetUsage {
  int64_t Attempts = 0;
  int64_t WallClockMs = 0;
  int64_t TotalRuns = 0;
  static constexpr std::string_view kJsonName = "OrchestrationBudgetUsage";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("attempts", &OrchestrationBudgetUsage::Attempts),
                      F("wallClockMs", &OrchestrationBudgetUsage::WallClockMs),
                      F("totalRuns", &OrchestrationBudgetUsage::TotalRuns)};
  }
  bool operator==(const OrchestrationBudgetUsage&) const = default;
};

struct OrchestrationTask {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string PromptHint;  // always written
  OrchestrationAcceptance Acceptance;
  std::vector<base::json::RawJSON> Attempts;  // [] from the planner
  std::string Status;                         // "pending" when created
  std::vector<std::string> TouchedPaths;      // [] from the planner
  static constexpr std::string_view kJsonName = "OrchestrationTask";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kEmptyAsArray;
    using base::json::kOmitEmpty;
    return std::tuple{F("id", &OrchestrationTask::ID),
                      F("title", &OrchestrationTask::Title),
                      F("description", &OrchestrationTask::Description, kOmitEmpty),
                      F("promptHint", &OrchestrationTask::PromptHint),
                      F("acceptance", &OrchestrationTask::Acceptance),
                      F("attempts", &OrchestrationTask::Attempts, kEmptyAsArray),
                      F("status", &OrchestrationTask::Status),
                      F("touchedPaths", &OrchestrationTask::TouchedPaths, kEmptyAsArray)};
  }
  bool operator==(const OrchestrationTask&) const = default;
};

struct OrchestrationPlan {
  std::string ID;  // a UUID text
  std::string Title;
  std::string Goal;
  std::string ExecutorAgentID;
  std::string Priority;  // "low", "medium", "high", "urgent" or empty
  int64_t EstimatedMinutes = 0;
  std::vector<OrchestrationTask> Tasks;
  std::optional<OrchestrationAcceptance> Acceptance;
  std::optional<OrchestrationBudget> Budget;
  bool NoAsk = false;
  std::string CreatedAt;       // RFC 3339
  std::string OriginDeviceID;  // always written; empty from the planner
  std::string ChannelID;
  static constexpr std::string_view kJsonName = "OrchestrationPlan";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("id", &OrchestrationPlan::ID),
                      F("title", &OrchestrationPlan::Title),
                      F("goal", &OrchestrationPlan::Goal),
                      F("executorAgentId", &OrchestrationPlan::ExecutorAgentID, kOmitEmpty),
                      F("priority", &OrchestrationPlan::Priority, kOmitEmpty),
                      F("estimatedMinutes", &OrchestrationPlan::EstimatedMinutes, kOmitEmpty),
                      F("tasks", &OrchestrationPlan::Tasks),
                      F("acceptance", &OrchestrationPlan::Acceptance, kOmitEmpty),
                      F("budget", &OrchestrationPlan::Budget, kOmitEmpty),
                      F("noAsk", &OrchestrationPlan::NoAsk, kOmitEmpty),
                      F("createdAt", &OrchestrationPlan::CreatedAt),
                      F("originDeviceId", &OrchestrationPlan::OriginDeviceID),
                      F("channelId", &OrchestrationPlan::ChannelID)};
  }
  bool operator==(const OrchestrationPlan&) const = default;
};

struct OrchestrationPlanState {
  OrchestrationPlan Plan;
  std::string Status;  // "draft" when parsed, "needs_approval" when saved by the planner
  std::string BlockReason;
  OrchestrationBudgetUsage BudgetUsage;
  std::string UpdatedAt;  // RFC 3339 with nanoseconds as needed
  static constexpr std::string_view kJsonName = "OrchestrationPlanState";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("plan", &OrchestrationPlanState::Plan), F("status", &OrchestrationPlanState::Status),
                      F("blockReason", &OrchestrationPlanState::BlockReason, base::json::kOmitEmpty),
                      F("budgetUsage", &OrchestrationPlanState::BudgetUsage),
                      F("updatedAt", &OrchestrationPlanState::UpdatedAt)};
  }
  bool operator==(const OrchestrationPlanState&) const = default;
};

// Plan ids and task ids: 1 to 64 characters, a letter or digit first, then
// letters, digits, "_" or "-".
bool ValidPlanID(std::string_view id);

class OrchestrationPlanStore {
 public:
  // A store on root; empty means ~/.kelvane/orchestration (under the
  // temporary folder without a home). Nothing is touched on disk yet.
  explicit OrchestrationPlanStore(std::string root);

  // Validates, writes (temp file, then rename over "<id>.jsonl") and keeps
  // the state. A failed save leaves an earlier file of the plan as it was.
  base::Error Save(OrchestrationPlanState state);
  // The ids saved by this process, ascending.
  std::vector<std::string> ListIDs() const;
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
  mutable std::shared_mutex mu_;
  std::map<std::string, OrchestrationPlanState> plans_;
};

}  // namespace runtimes
