// The orchestrator planner's plan card and the plan and task status frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentproto/typed.h"

namespace agentproto {

// Checks attached to one plan task; every key, the bool readOnly included, is marked kOmitEmpty.
struct PlanTaskAcceptance {
  std::vector<std::string> Files;
  std::vector<std::string> Commands;
  bool ReadOnly = false;
  static constexpr std::string_view kJsonName = "PlanTaskAcceptance";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("files", &PlanTaskAcceptance::Files, kOmitEmpty),
                      F("commands", &PlanTaskAcceptance::Commands, kOmitEmpty),
                      F("readOnly", &PlanTaskAcceptance::ReadOnly, kOmitEmpty)};
  }
  // PlanTask's defaulted == compares its optional Acceptance, which needs this operator to exist.
  bool operator==(const PlanTaskAcceptance&) const = default;
};

// One step of a plan; id and title carry no kOmitEmpty flag, while description, promptHint and
// acceptance do.
struct PlanTask {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string PromptHint;
  // Optional, so a task with no acceptance and a task with an empty acceptance are different
  // values for ==.
  std::optional<PlanTaskAcceptance> Acceptance;
  static constexpr std::string_view kJsonName = "PlanTask";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("id", &PlanTask::ID), F("title", &PlanTask::Title),
                      F("description", &PlanTask::Description, kOmitEmpty),
                      F("promptHint", &PlanTask::PromptHint, kOmitEmpty),
                      F("acceptance", &PlanTask::Acceptance, kOmitEmpty)};
  }
  bool operator==(const PlanTask&) const = default;
};

// An action button on the plan card; none of its three keys carries a kOmitEmpty flag, so an empty
// Style is not dropped by that rule.
struct PlanButton {
  std::string ID;
  std::string Label;
  std::string Style;
  static constexpr std::string_view kJsonName = "PlanButton";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &PlanButton::ID), F("label", &PlanButton::Label), F("style", &PlanButton::Style)};
  }
  bool operator==(const PlanButton&) const = default;
};

// The plan card the planner posts.
struct PlanCreated : Record<PlanCreated> {
  std::string Kind;
  std::string PlanID;
  std::string ChannelID;
  std::string TaskID;
  std::string Title;
  std::string Goal;
  std::string ExecutorAgentID;
  std::string Priority;
  // 0 is also the default, so an unset estimate and an estimate of zero are the same value.
  int64_t EstimatedMinutes = 0;
  std::vector<PlanTask> Tasks;
  std::vector<PlanButton> Buttons;
  // Record<PlanCreated>::Type() returns this string, since PlanCreated does not override Type().
  static constexpr std::string_view kType = "orchestrator.plan_created";
  static constexpr std::string_view kJsonName = "PlanCreated";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    // kind, planId, channelId, title, goal, tasks and buttons have no kOmitEmpty flag; the other
    // four keys do.
    return std::tuple{F("kind", &PlanCreated::Kind),
                      F("planId", &PlanCreated::PlanID),
                      F("channelId", &PlanCreated::ChannelID),
                      F("taskId", &PlanCreated::TaskID, kOmitEmpty),
                      F("title", &PlanCreated::Title),
                      F("goal", &PlanCreated::Goal),
                      F("executorAgentId", &PlanCreated::ExecutorAgentID, kOmitEmpty),
                      F("priority", &PlanCreated::Priority, kOmitEmpty),
                      F("estimatedMinutes", &PlanCreated::EstimatedMinutes, kOmitEmpty),
                      F("tasks", &PlanCreated::Tasks),
                      F("buttons", &PlanCreated::Buttons)};
  }
};

// Decoded from the three task status names; always encodes as
// "orchestrator.task_started".
struct TaskStatusUpdate : Record<TaskStatusUpdate> {
  std::string PlanID;
  // Has no kOmitEmpty flag, unlike taskId, error and the two times, so position 0 is not dropped
  // by that rule.
  int64_t Position = 0;
  std::string TaskID;
  std::string Status;
  // StartedAt and FinishedAt are both 0 by default and both kOmitEmpty-marked; an update may set
  // one and leave the other at 0.
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  std::string Error;
  // Used for every Status value, since Type() is not overridden; an update decoded from another
  // status name and then re-encoded reports this name.
  static constexpr std::string_view kType = "orchestrator.task_started";
  static constexpr std::string_view kJsonName = "TaskStatusUpdate";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("planId", &TaskStatusUpdate::PlanID),
                      F("position", &TaskStatusUpdate::Position),
                      F("taskId", &TaskStatusUpdate::TaskID, kOmitEmpty),
                      F("status", &TaskStatusUpdate::Status),
                      F("startedAt", &TaskStatusUpdate::StartedAt, kOmitEmpty),
                      F("finishedAt", &TaskStatusUpdate::FinishedAt, kOmitEmpty),
                      F("error", &TaskStatusUpdate::Error, kOmitEmpty)};
  }
};

// A plan's status; its frame type name follows the status.
struct PlanStatusUpdate : Record<PlanStatusUpdate> {
  std::string PlanID;
  std::string Status;
  std::string Reason;
  int64_t UpdatedAt = 0;  // Unix milliseconds
  // No kType: Type() is overridden below, and without the override Record's Type() would return an
  // empty string.
  static constexpr std::string_view kJsonName = "PlanStatusUpdate";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("planId", &PlanStatusUpdate::PlanID), F("status", &PlanStatusUpdate::Status),
                      F("reason", &PlanStatusUpdate::Reason, base::json::kOmitEmpty),
                      F("updatedAt", &PlanStatusUpdate::UpdatedAt)};
  }
  // "orchestrator.plan_<status>" for the six known statuses (exact match),
  // otherwise "orchestrator.plan_unknown", which is not a registered name.
  std::string Type() const override;
};

// The explicit instantiations are in orchestrator.cpp; these declarations keep each includer from
// instantiating Record's members again.
extern template class Record<PlanCreated>;
extern template class Record<TaskStatusUpdate>;
extern template class Record<PlanStatusUpdate>;

}  // namespace agentproto
