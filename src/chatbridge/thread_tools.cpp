// The thread tools: start a thread in the run's channel, list a channel's
// threads, fetch, edit and delete one.
#include <cmath>
#include <limits>

#include "base/format.h"
#include "chatbridge/tool_args.h"

namespace chatbridge {

namespace {

// Shared by ThreadIDSchema and EditThread's schema, so every tool that takes a thread id describes
// it with the same words.
const char* const kThreadIDDescription = "Thread id. Required.";

// Only EditThread checks against this set. CreateThread sends any positive whole number and lets
// the host judge it. So a timer of 120 minutes reaches the host on create but is refused here on
// edit.
bool HostAllowsTimer(int64_t minutes) {
  return minutes == 60 || minutes == 1440 || minutes == 4320 || minutes == 10080;
}

// The id is escaped as one path segment, "/" included, so "a/b" stays a single segment. Without an
// invocation, HostBase is empty and the URL starts at "/api".
std::string ThreadURL(const Daemon*, const Value& args, const InvocationContext* inv) {
  return HostBase(inv) + "/api/chat/threads/" + urlPathEscape(stringArg(args, "thread_id").value_or(""));
}

// Serves both create (POST) and list (GET). A channel name goes through the run's resolver, an id
// is used as given, and the result is escaped as one segment.
std::string ChannelThreadsURL(const Daemon* d, const Value& args, const InvocationContext* inv) {
  return HostBase(inv) + "/api/chat/channels/" + urlPathEscape(ChannelArgID(d, args, inv)) + "/threads";
}

// Built once in a function-local static. GetThread and DeleteThread each receive a copy of the
// same schema.
base::json::RawJSON ThreadIDSchema() {
  static const auto s = Schema({{"thread_id", Text(kThreadIDDescription)}}, {"thread_id"});
  return s;
}

// Method is left empty, so the call goes out as a POST to the channel's threads URL.
ChatTool CreateThread() {
  ChatTool t;
  t.Name = "kv_create_thread";
  t.Description =
      "Start a chat thread off a message. Threads are scoped to the parent channel; the thread row + first message "
      "are created in one host call. Use kv_list_threads to find existing threads before creating a duplicate.";
  // The required list here matches the keys that validateArgs checks. The schema and the check
  // must be kept in step.
  static const auto schema = Schema(
      {{"channel", Text("Channel name (without #) or channel UUID. Must match the invocation channel.")},
       {"name", Text("Thread title (shown in the channel sidebar). Required.")},
       {"first_message_content", Text("Optional opening message body for the thread.")},
       {"parent_message_id", Text("Optional UUID of the parent chat_message this thread is attached to. Omit for a "
                                  "stand-alone thread.")},
       {"auto_archive_minutes", Property("integer", "Optional inactivity timer in minutes. Default 1440 (24h).")},
       {"is_private", Property("boolean", "Optional. When true the thread is hidden from non-members.")}},
      {"channel", "name"});
  t.InputSchema = schema;
  // Keys are checked in order. With both missing, the agent reads "channel is required", and a
  // blank name counts as missing.
  t.validateArgs = [](const Value& args) { return Require(args, {"channel", "name"}); };
  t.buildRequestURL = ChannelThreadsURL;
  // Optional fields are left out when the agent omits them, so the host applies its own defaults.
  // The body keys are camelCase, while the argument keys are snake_case.
  t.buildRequestBody = [](const Daemon*, const Value& args, const InvocationContext* inv) -> base::Result<Value> {
    Value body = Value::object();
    body["name"] = stringArg(args, "name").value_or("");
    if (auto v = stringArg(args, "first_message_content")) body["firstMessageContent"] = *v;
    if (auto v = stringArg(args, "parent_message_id")) body["parentMessageId"] = *v;
    // The host judges the timer of a new thread itself.
    if (auto minutes = wholeNumberArg(args, "auto_archive_minutes"); minutes && *minutes > 0)
      body["autoArchiveMinutes"] = *minutes;
    // Only a JSON boolean counts. The string "true" is dropped, and the thread is created without
    // isPrivate.
    if (auto priv = boolArg(args, "is_private")) body["isPrivate"] = *priv;
    // Without an invocation, or with empty ids, these keys are omitted instead of sent as empty
    // strings.
    if (!AgentID(inv).empty()) body["globalAgentId"] = AgentID(inv);
    if (!RunID(inv).empty()) body["agentRunId"] = RunID(inv);
    return body;
  };
  return t;
}

ChatTool ListThreads() {
  ChatTool t;
  t.Name = "kv_list_threads";
  t.Description =
      "List chat threads in a channel. Returns each thread row (id, name, archived, message_count, member_count, "
      "timestamps). Use the `archived` flag to include archived threads; default excludes them.";
  static const auto schema = Schema(
      {{"channel", Text("Channel name (without #) or UUID. Must match the invocation channel.")},
       {"archived", Property("boolean", "Optional. Pass true to include archived threads (default excludes them).")}},
      {"channel"});
  t.InputSchema = schema;
  t.Method = "GET";
  t.validateArgs = [](const Value& args) { return Require(args, {"channel"}); };
  t.buildRequestURL = [](const Daemon* d, const Value& args, const InvocationContext* inv) {
    std::string url = ChannelThreadsURL(d, args, inv);
    // Only a JSON true adds the query. False, an absent flag or the string "true" all leave the
    // plain URL, which excludes archived threads.
    if (boolArg(args, "archived").value_or(false)) url += "?archived=true";
    return url;
  };
  t.buildRequestBody = NoBody;
  return t;
}

// Reads a single thread by id. No body is sent, and the URL comes from ThreadURL.
ChatTool GetThread() {
  ChatTool t;
  t.Name = "kv_get_thread";
  t.Description =
      "Fetch a single chat thread by id. Returns the thread row including parent_message_id, archived, locked, "
      "member_count, message_count, timestamps.";
  t.InputSchema = ThreadIDSchema();
  t.Method = "GET";
  t.validateArgs = [](const Value& args) { return Require(args, {"thread_id"}); };
  t.buildRequestURL = ThreadURL;
  t.buildRequestBody = NoBody;
  return t;
}

// PATCH carries only the fields the agent gave, so an omitted field keeps its value on the host.
ChatTool EditThread() {
  ChatTool t;
  t.Name = "kv_edit_thread";
  t.Description =
      "Patch a chat thread's mutable fields (name, auto_archive_minutes, locked). At least one field must be "
      "supplied. Returns the updated thread row.";
  static const auto schema =
      Schema({{"thread_id", Text(kThreadIDDescription)},
              {"name", Text("Optional new thread title.")},
              {"auto_archive_minutes", Property("integer", "Optional new inactivity timer in minutes.")},
              {"locked", Property("boolean", "Optional. Lock the thread (no new messages) or unlock it.")}},
             {"thread_id"});
  t.InputSchema = schema;
  t.Method = "PATCH";
  // A blank name, or a timer like 60.5, does not count as a supplied field. Note that
  // {"thread_id":"t","auto_archive_minutes":90} passes this check and is refused only later, when
  // the body is built.
  t.validateArgs = [](const Value& args) -> std::string {
    if (std::string why = Require(args, {"thread_id"}); !why.empty()) return why;
    if (!stringArg(args, "name") && !wholeNumberArg(args, "auto_archive_minutes") && !boolArg(args, "locked"))
      return "at least one of name, auto_archive_minutes, locked must be set";
    return "";
  };
  t.buildRequestURL = ThreadURL;
  t.buildRequestBody = [](const Daemon*, const Value& args, const InvocationContext*) -> base::Result<Value> {
    Value body = Value::object();
    if (auto name = stringArg(args, "name")) body["name"] = *name;
    // Only a timer the agent gave is sent: a rename or a lock leaves the
    // thread's inactivity timer as it was.
    if (auto minutes = wholeNumberArg(args, "auto_archive_minutes")) {
      // The refusal comes from body building, so no host call is made. For 90 the agent reads
      // "auto_archive_minutes=90 not in host-allowed set {60, 1440, 4320, 10080}".
      if (!HostAllowsTimer(*minutes))
        return base::Error::New(
            base::Sprintf("auto_archive_minutes=%d not in host-allowed set {60, 1440, 4320, 10080}", *minutes));
      body["autoArchiveMinutes"] = *minutes;
    }
    // An explicit false is sent, which unlocks the thread. An absent flag leaves the lock state
    // unchanged.
    if (auto locked = boolArg(args, "locked")) body["locked"] = *locked;
    return body;
  };
  return t;
}

// DELETE to the thread URL with no body. The host removes the thread and its messages.
ChatTool DeleteThread() {
  ChatTool t;
  t.Name = "kv_delete_thread";
  t.Description =
      "Permanently delete a chat thread and its messages. Irreversible — the thread row + all chat_message rows "
      "scoped to it are removed. Use kv_edit_thread with auto_archive_minutes instead if you want to keep the "
      "messages but mark the thread inactive.";
  t.InputSchema = ThreadIDSchema();
  t.Method = "DELETE";
  t.validateArgs = [](const Value& args) { return Require(args, {"thread_id"}); };
  t.buildRequestURL = ThreadURL;
  t.buildRequestBody = NoBody;
  return t;
}

}  // namespace

// The push order sets table positions 23-27: create, list, get, edit, delete. Each call builds
// fresh records, though the schemas come from the function statics.
std::vector<ChatTool> ThreadTools() {
  std::vector<ChatTool> tools;
  tools.push_back(CreateThread());
  tools.push_back(ListThreads());
  tools.push_back(GetThread());
  tools.push_back(EditThread());
  tools.push_back(DeleteThread());
  return tools;
}

}  // namespace chatbridge
