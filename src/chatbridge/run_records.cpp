/*
 * Keeps what chat tools leave for the run that called them, keyed by run id and guarded by one
 * mutex. It holds a recorder callback per run, which hears about calls to the five chat-speaking
 * tools, and a list of task cards per run with at most one card per task id.
 * CreatedTaskFromToolResult turns a tool result into a card and RecordCreatedTask keeps it.
 * CreatedTasks reads the cards back as a copy, TaskCreatedBlocks renders them as tagged JSON, and
 * ClearCreatedTasks drops them.
 */
#include "chatbridge/run_records.h"

#include <map>
#include <mutex>
#include <set>

namespace chatbridge {

bool IsRecordedTool(const std::string& tool_name) {
  static const std::set<std::string> recorded = {"kv_post_message", "kv_dm_user", "kv_mention", "kv_react",
                                                 "kv_question"};
  return recorded.count(tool_name) > 0;
}

RunRecords::RunRecords(SummarizeFunc summarize) : summarize_(std::move(summarize)) {}

void RunRecords::SetRecorder(const std::string& run_id, ChatToolRecorder recorder) {
  if (run_id.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // An empty recorder erases the entry, so RecordToolCall then finds no recorder and returns early
  // instead of calling an empty function.
  if (recorder) recorders_[run_id] = std::move(recorder);
  else recorders_.erase(run_id);
}

void RunRecords::RecordToolCall(const std::string& run_id, const std::string& tool_name) {
  if (!IsRecordedTool(tool_name)) return;
  ChatToolRecorder recorder;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = recorders_.find(run_id);
    if (it == recorders_.end()) return;
    recorder = it->second;
  }
  // Outside the lock: a recorder may register or remove recorders itself.
  recorder(tool_name);
}

std::string RunRecords::Summarize(const std::string& agent_id, const std::string& text) const {
  return summarize_ ? summarize_(agent_id, text) : text;
}

std::optional<CreatedTask> CreatedTaskFromToolResult(const base::json::Value& result) {
  if (!result.is_object()) return std::nullopt;
  auto task = result.find("task");
  if (task == result.end() || !task->is_object()) return std::nullopt;
  CreatedTask t;
  t.ID = base::json::StringMember(*task, "id");
  t.Title = base::json::StringMember(*task, "title");
  // Id and title decide whether there is a card at all; the other members may come back empty, and
  // Channel is left empty here.
  if (t.ID.empty() || t.Title.empty()) return std::nullopt;
  t.Body = base::json::StringMember(*task, "body");
  t.Priority = base::json::StringMember(*task, "priority");
  t.Status = base::json::StringMember(*task, "status");
  t.AssigneeAgentID = base::json::StringMember(*task, "assigneeAgentId");
  t.CreatedAt = base::json::StringMember(*task, "createdAt");
  t.DueAt = base::json::StringMember(*task, "dueAt");
  t.ChannelID = base::json::StringMember(*task, "channelId");
  return t;
}

void RunRecords::RecordCreatedTask(const std::string& run_id, CreatedTask task) {
  if (run_id.empty() || task.ID.empty() || task.Title.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto& list = tasks_[run_id];
  // A linear scan over the run's cards: a repeated task id keeps the first card and drops the new
  // one, so recording order is preserved.
  for (const auto& have : list)
    if (have.ID == task.ID) return;
  list.push_back(std::move(task));
}

std::vector<CreatedTask> RunRecords::CreatedTasks(const std::string& run_id) const {
  if (run_id.empty()) return {};
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(run_id);
  // Returns a copy, so callers read the cards after the lock is released while other tasks keep
  // recording.
  return it == tasks_.end() ? std::vector<CreatedTask>{} : it->second;
}

void RunRecords::ClearCreatedTasks(const std::string& run_id) {
  if (run_id.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.erase(run_id);
}

std::string RunRecords::TaskCreatedBlocks(const std::string& run_id) const {
  std::string out;
  for (const auto& task : CreatedTasks(run_id)) {
    if (!out.empty()) out.push_back('\n');
    // Each card is marshalled with HTML escaping; its id goes out as task_id, and the field flags
    // omit empty optional members.
    out += "<zt_task_created>" + base::json::Marshal(task, /*escape_html=*/true) + "</zt_task_created>";
  }
  return out;
}

}  // namespace chatbridge
