// The state record of an iterative agent loop: one task an agent works on
// over several runs ("iterations") until the loop ends. The runtime
// configuration carries a reference to one; its JSON form is versioned so a
// stored record can be read back by a later daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orvo {

// The only schema version this package writes.
constexpr int kSchemaVersion = 1;
// What MaxIterationsValue answers when the record sets no positive limit.
constexpr int kDefaultMaxIterations = 10;

// One entry of the agent's to-do list.
struct TodoSnapshot {
  std::string ID;
  std::string Content;
  std::string Status;

  static constexpr std::string_view kJsonName = "TodoSnapshot";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &TodoSnapshot::ID), F("content", &TodoSnapshot::Content),
                      F("status", &TodoSnapshot::Status)};
  }
  bool operator==(const TodoSnapshot&) const = default;
};

struct LoopState {
  int SchemaVersion = 0;
  std::string TaskID;
  std::string AgentRegID;
  std::string ChannelID;
  std::string ServerID;
  std::string Prompt;
  int Iterations = 0;
  int MaxIterations = 0;
  base::Time StartedAt;
  std::optional<base::Time> LastIterationAt;
  std::string LastOutputSummary;
  std::string Status;
  std::string TerminationReason;
  std::string StartedBy;
  std::vector<TodoSnapshot> TodowriteSnapshot;
  std::string LastRunID;
  std::string LastRunStatus;

  static constexpr std::string_view kJsonName = "LoopState";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("schema_version", &LoopState::SchemaVersion),
                      F("task_id", &LoopState::TaskID),
                      F("agent_reg_id", &LoopState::AgentRegID),
                      F("channel_id", &LoopState::ChannelID),
                      F("server_id", &LoopState::ServerID),
                      F("prompt", &LoopState::Prompt),
                      F("iterations", &LoopState::Iterations),
                      F("max_iterations", &LoopState::MaxIterations),
                      F("started_at", &LoopState::StartedAt),
                      F("last_iteration_at", &LoopState::LastIterationAt, kOmitEmpty),
                      F("last_output_summary", &LoopState::LastOutputSummary),
                      F("status", &LoopState::Status),
                      F("termination_reason", &LoopState::TerminationReason, kOmitEmpty),
                      F("started_by", &LoopState::StartedBy),
                      F("todowrite_snapshot", &LoopState::TodowriteSnapshot, kOmitEmpty),
                      F("last_run_id", &LoopState::LastRunID, kOmitEmpty),
                      F("last_run_status", &LoopState::LastRunStatus, kOmitEmpty)};
  }
  bool operator==(const LoopState&) const = default;

  // The record's JSON with "schema_version" always 1, whatever it holds;
  // the record itself is left as it is.
  std::string MarshalJSON() const;

  // Checks what a loop needs to be resumed: a task id in the package's id
  // form, non-negative counters, and iterations within a positive limit.
  base::Error Validate() const;
  // The iteration limit in force: MaxIterations when positive, else the
  // default.
  int MaxIterationsValue() const;
};

// Reads a record written by MarshalJSON (or an older writer).
base::Error UnmarshalLoopState(std::string_view text, LoopState& out);

// True when id is a lower-case version-4 UUID, the form of every identifier
// the loop record carries.
bool IsValidID(std::string_view id);

}  // namespace orvo
