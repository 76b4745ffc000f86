#include "chatbridge/run_records.h"

#include <map>
#include <mutex>
#include <set>

namespace chatbridge {

namespace {

struct Recorders {
  std::mutex mu;
  std::map<std::string, ChatToolRecorder> by_run;
};

Recorders& TheRecorders() {
  static Recorders r;
  return r;
}

struct Summarizer {
  std::mutex mu;
  SummarizeFunc hook;
};

Summarizer& TheSummarizer() {
  static Summarizer s;
  return s;
}

struct CreatedTasks {
  std::mutex mu;
  std::map<std::string, std::vector<CreatedTask>> by_run;
};

CreatedTasks& TheCreatedTasks() {
  static CreatedTasks t;
  return t;
}


}  // namespace

void SetChatToolRecorder(const std::string& run_id, ChatToolRecorder recorder) {
  if (run_id.empty()) return;
  Recorders& r = TheRecorders();
  std::lock_guard<std::mutex> lock(r.mu);
  if (recorder) r.by_run[run_id] = std::move(recorder);
  else r.by_run.erase(run_id);
}

bool IsRecordedTool(const std::string& tool_name) {
  static const std::set<std::string> recorded = {"kv_post_message", "kv_dm_user", "kv_mention", "kv_react",
                                                 "kv_question"};
  return recorded.count(tool_name) > 0;
}

void RecordChatToolCall(const std::string& run_id, const std::string& tool_name) {
  if (!IsRecordedTool(tool_name)) return;
  ChatToolRecorder recorder;
  {
    Recorders& r = TheRecorders();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.by_run.find(run_id);
    if (it == r.by_run.end()) return;
    recorder = it->second;
  }
  // Outside the lock: a recorder may register or remove recorders itself.
  recorder(tool_name);
}

void SetSummarizeHook(SummarizeFunc hook) {
  Summarizer& s = TheSummarizer();
  std::lock_guard<std::mutex> lock(s.mu);
  s.hook = std::move(hook);
}

std::string SummarizeText(const std::string& agent_id, const std::string& text) {
  SummarizeFunc hook;
  {
    Summarizer& s = TheSummarizer();
    std::lock_guard<std::mutex> lock(s.mu);
    hook = s.hook;
  }
  return hook ? hook(agent_id, text) : text;
}

std::optional<CreatedTask> CreatedTaskFromToolResult(const base::json::Value& result) {
  if (!result.is_object()) return std::nullopt;
  auto task = result.find("task");
  if (task == result.end() || !task->is_object()) return std::nullopt;
  CreatedTask t;
  t.ID = base::json::StringMember(*task, "id");
  t.Title = base::json::StringMember(*task, "title");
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

void RecordCreatedTask(const std::string& run_id, CreatedTask task) {
  if (run_id.empty() || task.ID.empty() || task.Title.empty()) return;
  CreatedTasks& t = TheCreatedTasks();
  std::lock_guard<std::mutex> lock(t.mu);
  auto& list = t.by_run[run_id];
  for (const auto& have : list)
    if (have.ID == task.ID) return;
  list.push_back(std::move(task));
}

std::vector<CreatedTask> CreatedTasksForRun(const std::string& run_id) {
  if (run_id.empty()) return {};
  CreatedTasks& t = TheCreatedTasks();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.by_run.find(run_id);
  return it == t.by_run.end() ? std::vector<CreatedTask>{} : it->second;
}

void ClearCreatedTasks(const std::string& run_id) {
  if (run_id.empty()) return;
  CreatedTasks& t = TheCreatedTasks();
  std::lock_guard<std::mutex> lock(t.mu);
  t.by_run.erase(run_id);
}

std::string TaskCreatedBlocks(const std::string& run_id) {
  std::string out;
  for (const auto& task : CreatedTasksForRun(run_id)) {
    if (!out.empty()) out.push_back('\n');
    out += "<zt_task_created>" + base::json::Marshal(task, /*escape_html=*/true) + "</zt_task_created>";
  }
  return out;
}

}  // namespace chatbridge
