// What the chat tools leave behind for the run that called them, and the
// one hook they take from the run service. The run service registers a
// recorder per run and learns from it which chat-visible tools the run
// used; it reads the task cards the run created when it posts the run's
// answer, then clears them; and it gives the summariser that posted,
// direct and mention texts pass through, as its replies do.
//
// One RunRecords serves the daemon (the hub's Runs().ChatRuns, set at
// start-up); it is safe for concurrent use: tool calls of one run arrive on
// several tasks at once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace chatbridge {

// Told the name of each recorded tool a run called successfully, on the
// task that made the call. Returns nothing and must not fail.
using ChatToolRecorder = std::function<void(const std::string& tool_name)>;

// The tools a recorder hears about: the five that speak in the chat.
bool IsRecordedTool(const std::string& tool_name);

// (agent id, text) -> the text to post; may take up to 25 s and never fails.
using SummarizeFunc = std::function<std::string(const std::string& agent_id, const std::string& text)>;

// One task card a run created, as the host described it.
struct CreatedTask {
  std::string ID;
  std::string Title;
  std::string Body;
  std::string Priority;
  std::string Status;
  std::string AssigneeAgentID;
  std::string CreatedAt;
  std::string DueAt;
  std::string ChannelID;
  std::string Channel;  // the channel's name, filled when the card is recorded
  static constexpr std::string_view kJsonName = "CreatedTask";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("task_id", &CreatedTask::ID),
                      F("title", &CreatedTask::Title),
                      F("body", &CreatedTask::Body, kOmitEmpty),
                      F("priority", &CreatedTask::Priority, kOmitEmpty),
                      F("status", &CreatedTask::Status, kOmitEmpty),
                      F("assigneeAgentId", &CreatedTask::AssigneeAgentID, kOmitEmpty),
                      F("createdAt", &CreatedTask::CreatedAt, kOmitEmpty),
                      F("dueAt", &CreatedTask::DueAt, kOmitEmpty),
                      F("channelId", &CreatedTask::ChannelID, kOmitEmpty),
                      F("channel", &CreatedTask::Channel, kOmitEmpty)};
  }
  bool operator==(const CreatedTask&) const = default;
};

// The card under the result's "task" member: an object whose id and title
// are non-empty texts; none otherwise.
std::optional<CreatedTask> CreatedTaskFromToolResult(const base::json::Value& result);

class RunRecords {
 public:
  // summarize: the run service's summariser; none posts texts unchanged.
  explicit RunRecords(SummarizeFunc summarize = {});
  RunRecords(const RunRecords&) = delete;
  RunRecords& operator=(const RunRecords&) = delete;

  // Makes `recorder` the run's recorder (replacing an earlier one); an
  // empty recorder removes the run's entry. An empty run id changes nothing.
  void SetRecorder(const std::string& run_id, ChatToolRecorder recorder);
  // Calls the run's recorder when the tool is a recorded one and the run
  // has a recorder.
  void RecordToolCall(const std::string& run_id, const std::string& tool_name);

  // The text through the summariser; unchanged without one.
  std::string Summarize(const std::string& agent_id, const std::string& text) const;

  // Keeps the card for the run, unless the run id, task id or title is
  // empty or the run already holds a card with that id.
  void RecordCreatedTask(const std::string& run_id, CreatedTask task);
  // The run's cards in the order they were recorded.
  std::vector<CreatedTask> CreatedTasks(const std::string& run_id) const;
  void ClearCreatedTasks(const std::string& run_id);
  // One "<zt_task_created>" block per card of the run, joined by line
  // feeds; empty when the run has none. The entry stays.
  std::string TaskCreatedBlocks(const std::string& run_id) const;

 private:
  const SummarizeFunc summarize_;
  mutable std::mutex mu_;
  std::map<std::string, ChatToolRecorder> recorders_;
  std::map<std::string, std::vector<CreatedTask>> tasks_;
};

}  // namespace chatbridge
