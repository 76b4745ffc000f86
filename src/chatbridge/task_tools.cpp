// The task tools: create a card on the channel's task board, list the
// board, add a step to the plan being executed, and delete a card with a
// summary of what went (or a plain answer when there was nothing to delete).
#include "base/time.h"
#include "chatbridge/task_tools.h"
#include "chatbridge/tool_args.h"

namespace chatbridge {

namespace {

// Shared by the create, list and delete schemas; TasksURL reads the same argument to build the
// board's URL.
const char* const kChannelDescription =
    "Channel name (without leading #) or channel UUID. Must match the invocation channel.";

const base::json::RawJSON& CreateTaskSchema() {
  // Built once on the first call and then kept; priority gets an enum so callers see the four
  // allowed values, while channel and title are required.
  static const auto s = [] {
    Value priority = Text("Optional priority: \"low\", \"medium\", \"high\", or \"urgent\".");
    priority["enum"] = Value::array({"low", "medium", "high", "urgent"});
    return Schema({{"channel", Text(kChannelDescription)},
                   {"title", Text("Short task title. Required.")},
                   {"body", Text("Optional longer description, acceptance criteria, or context.")},
                   {"priority", priority},
                   {"assigneeAgentId", Text("Optional UUID of a registered agent to assign the task to. Omit to "
                                            "leave unassigned.")},
                   {"dueAt", Text("Optional deadline as RFC3339, e.g. \"2025-12-01T15:00:00Z\".")}},
                  {"channel", "title"});
  }();
  return s;
}

std::string TasksURL(const Daemon* d, const Value& args, const InvocationContext* inv) {
  // The channel argument is resolved through ChannelArgID and path-escaped, so a name or id with
  // reserved characters stays one path segment; the create, list and delete tools share this base.
  return HostBase(inv) + "/api/chat/channels/" + urlPathEscape(ChannelArgID(d, args, inv)) + "/tasks";
}

ChatTool CreateTask() {
  ChatTool t;
  t.Name = "kv_create_task";
  t.Description =
      "Create the task card for work the user asked you to do. Call this FIRST — before editing files, running "
      "commands, or writing a plan — whenever the user asks you to build, fix, change, run, or investigate-and-act: "
      "the card is where the work is tracked, and the host breaks it down into a plan and runs it. Returns the "
      "created task row (including id, title, status, priority, timestamps) under a `task` key.";
  t.InputSchema = CreateTaskSchema();
  t.CreatesTask = true;
  t.validateArgs = [](const Value& args) -> std::string {
    // Required keys are checked first; dueAt is parsed only when given, so omitting it passes,
    // while e.g. "tomorrow" fails with the parser's message appended.
    if (std::string why = Require(args, {"channel", "title"}); !why.empty()) return why;
    if (auto due = stringArg(args, "dueAt")) {
      auto parsed = base::ParseRFC3339(*due);
      if (!parsed.ok())
        return "dueAt must be RFC3339 (e.g. 2025-12-01T15:00:00Z): " + parsed.error().Message();
    }
    return "";
  };
  t.buildRequestURL = TasksURL;
  t.buildRequestBody = [](const Daemon*, const Value& args, const InvocationContext* inv) -> base::Result<Value> {
    Value body = Value::object();
    body["title"] = stringArg(args, "title").value_or("");
    for (const char* key : {"body", "priority", "dueAt"})
      if (auto v = stringArg(args, key)) body[key] = *v;
    // An explicit assignee wins; otherwise the invoking agent is assigned when the context names
    // one, and with neither the key is left out.
    if (auto assignee = stringArg(args, "assigneeAgentId")) body["assigneeAgentId"] = *assignee;
    else if (!AgentID(inv).empty()) body["assigneeAgentId"] = AgentID(inv);
    // The host plans and runs the card as soon as it exists.
    body["autoExecute"] = true;
    return body;
  };
  return t;
}

ChatTool ListTasks() {
  ChatTool t;
  t.Name = "kv_list_tasks";
  t.Description =
      "List the tasks in this channel's task board — every card with its status, priority, assignee, and plan "
      "state. Returns the full task list under a `tasks` key.";
  static const auto schema = Schema({{"channel", Text(kChannelDescription)}}, {"channel"});
  t.InputSchema = schema;
  // GET with NoBody: the board is read and nothing is sent.
  t.Method = "GET";
  t.validateArgs = [](const Value& args) { return Require(args, {"channel"}); };
  t.buildRequestURL = TasksURL;
  t.buildRequestBody = NoBody;
  return t;
}

ChatTool AppendTaskSubtask() {
  ChatTool t;
  t.Name = "kv_append_task_subtask";
  t.Description =
      "Add one more step to the plan you are executing. Call this when the work turns out to be bigger than the "
      "breakdown you were given: the new step is appended to the end of the plan and runs after the current one "
      "finishes. Returns the plan id and the appended step.";
  static const auto schema =
      Schema({{"planId", Text("UUID of the plan to extend. It is named in the step you were given.")},
              {"title", Text("Short title of the new step. Required.")},
              {"description", Text("Optional: what the new step accomplishes.")},
              {"promptHint", Text("Optional: the instruction to run the new step with.")}},
             {"planId", "title"});
  t.InputSchema = schema;
  t.validateArgs = [](const Value& args) { return Require(args, {"planId", "title"}); };
  // The plan id alone picks the URL; this tool takes no channel, unlike the other three.
  t.buildRequestURL = [](const Daemon*, const Value& args, const InvocationContext* inv) {
    return HostBase(inv) + "/api/chat/plans/" + urlPathEscape(stringArg(args, "planId").value_or("")) + "/steps";
  };
  t.buildRequestBody = [](const Daemon*, const Value& args, const InvocationContext*) -> base::Result<Value> {
    Value body = Value::object();
    body["title"] = stringArg(args, "title").value_or("");
    for (const char* key : {"description", "promptHint"})
      if (auto v = stringArg(args, key)) body[key] = *v;
    return body;
  };
  return t;
}

ChatTool DeleteTask() {
  ChatTool t;
  t.Name = "kv_delete_task";
  t.Description =
      "Permanently delete a task card from this channel's task board. This is irreversible — the card, its plan and "
      "its steps are gone, there is no undo, and the host only deletes a card that belongs to this channel. Use it "
      "when the user says a card is not wanted, was created by mistake, or is superseded; use "
      "kv_append_task_subtask instead when you are extending the plan you are executing. Returns what was deleted: "
      "the task id, title, channel, and whether the card was in the scheduler queue.";
  static const auto schema = Schema(
      {{"channel", Text(kChannelDescription)}, {"taskId", Text("UUID of the task card to delete. Required.")}},
      {"channel", "taskId"});
  t.InputSchema = schema;
  // DELETE on the card's own path under the channel's board. The reply goes through
  // postProcessDeleteTask and a 404 through mapDeleteTaskHostError, so both paths give the caller
  // an object with a deleted flag.
  t.Method = "DELETE";
  t.validateArgs = [](const Value& args) { return Require(args, {"channel", "taskId"}); };
  t.buildRequestURL = [](const Daemon* d, const Value& args, const InvocationContext* inv) {
    return TasksURL(d, args, inv) + "/" + urlPathEscape(stringArg(args, "taskId").value_or(""));
  };
  t.buildRequestBody = NoBody;
  t.postProcess = [](const base::Context&, Daemon* d, const InvocationContext* inv, const Value& args,
                     const std::optional<Value>& reply) -> base::Result<std::optional<Value>> {
    // The summary cannot fail, so it is always wrapped as a present value.
    return std::optional<Value>(postProcessDeleteTask(d, inv, args, reply));
  };
  t.mapHostError = mapDeleteTaskHostError;
  return t;
}

}  // namespace

std::string deleteTaskChannelName(const InvocationContext* inv, const std::string& channel_id,
                                  const std::string& channel_arg) {
  // Prefers a readable name from the context's resolver and otherwise falls back to the caller's
  // own argument. E.g. id "c7" resolved to "ops" gives "ops"; resolved to "" or back to "c7" it
  // gives the argument as typed.
  if (!inv || !inv->ResolveChannel) return channel_arg;
  std::string name = inv->ResolveChannel(channel_id);
  if (!name.empty() && name != channel_id) return name;
  return channel_arg;
}

Value postProcessDeleteTask(const Daemon* d, const InvocationContext* inv, const Value& args,
                            const std::optional<Value>& reply) {
  // A missing reply counts as an empty object, which yields deleted true with an empty title and
  // no deletedTask.
  const Value result = reply.value_or(Value::object());
  if (result.is_object()) {
    // The host (or the not-found answer) already said nothing was deleted.
    if (auto it = result.find("deleted"); it != result.end() && it->is_boolean() && !it->get<bool>()) return result;
  }
  const std::string channel_arg = stringArg(args, "channel").value_or("");
  // Resolved after the short-circuit above, so an answer that deleted nothing is returned as it
  // came.
  const std::string channel_id = resolveChannelID(d, inv, channel_arg);

  std::optional<Value> task;
  if (result.is_object()) {
    // The deleted card is taken from a "task" member, or from the reply itself when it carries a
    // string id at top level.
    if (auto it = result.find("task"); it != result.end() && it->is_object()) task = *it;
    else if (auto id = result.find("id"); id != result.end() && id->is_string()) task = result;
  }
  bool queued = false;
  std::string title;
  if (task) {
    // An inSchedulerQueue boolean decides; without one, any non-null queuePosition counts as
    // queued, e.g. 0 gives true.
    if (auto it = task->find("inSchedulerQueue"); it != task->end() && it->is_boolean()) queued = it->get<bool>();
    else if (auto pos = task->find("queuePosition"); pos != task->end() && !pos->is_null()) queued = true;
    if (auto it = task->find("title"); it != task->end() && it->is_string()) title = it->get<std::string>();
  }
  Value out = Value::object();
  out["deleted"] = true;
  // taskId echoes the argument, not the host's reply, so it is set even when no card came back.
  out["taskId"] = stringArg(args, "taskId").value_or("");
  out["title"] = title;
  out["channel"] = deleteTaskChannelName(inv, channel_id, channel_arg);
  out["channelId"] = channel_id;
  out["inSchedulerQueue"] = queued;
  // The host's card is attached as it came when found, keeping fields this summary does not pick
  // out.
  if (task) out["deletedTask"] = *task;
  return out;
}

std::optional<Value> mapDeleteTaskHostError(const JSONRPCError& err, const Value& args, const InvocationContext* inv) {
  // Only a host 404 is mapped; any other error returns none, leaving the error unmapped.
  if (!IsHostStatus(err, 404)) return std::nullopt;
  const std::string channel_arg = stringArg(args, "channel").value_or("");
  // Resolved with a null daemon, unlike in postProcessDeleteTask, since this hook is given none.
  const std::string channel_id = resolveChannelID(nullptr, inv, channel_arg);
  // Same shape as a successful summary, but with deleted false and a reason, and with no title or
  // queue flag.
  Value out = Value::object();
  out["deleted"] = false;
  out["taskId"] = stringArg(args, "taskId").value_or("");
  out["channel"] = deleteTaskChannelName(inv, channel_id, channel_arg);
  out["channelId"] = channel_id;
  out["reason"] = "this channel has no task with that id, so nothing was deleted";
  return out;
}

// The four task tools in a fixed order: create, list, append step, delete.
std::vector<ChatTool> TaskTools() {
  std::vector<ChatTool> tools;
  tools.push_back(CreateTask());
  tools.push_back(ListTasks());
  tools.push_back(AppendTaskSubtask());
  tools.push_back(DeleteTask());
  return tools;
}

}  // namespace chatbridge
