// The message tools: post to a channel, direct message, mention, react,
// ask a question and wait for the answer (host calls), and list the
// channels and read this daemon's session (answered from memory).
#include "base/format.h"
#include "base/json_encode.h"
#include "base/utf8.h"
#include "chatbridge/run_records.h"
#include "chatbridge/tool_args.h"
#include "chatbridge/tool_table.h"
#include "daemon/channel_directory.h"
#include "identity/identity.h"

namespace chatbridge {

namespace {

// Defines seven chat tools of two kinds. Five are host calls: each sets validateArgs,
// buildRequestURL and buildRequestBody, takes its channel through resolveChannelID and adds the
// agent and run ids from the invocation; kv_question also maps a host 408 to a timeout result. Two
// are answered from memory by localExecute, reading the daemon's channel directory and session
// fields. JSON schemas are built once in function-local statics and handed to the tools, and the
// limit constants here let ValidateQuestion enforce the same bounds the question schema states.
constexpr size_t kMaxQuestions = 5;
constexpr size_t kMaxOptions = 8;
constexpr size_t kMaxHeaderChars = 30;

// The static is built on the first call and reused; C++ guarantees that first build runs once even
// with concurrent callers.
const base::json::RawJSON& PostSchema() {
  static const auto s = Schema(
      {{"channel", Text("Channel name (without leading #) or channel UUID.")},
       {"text", Text("The message body. Plain text or markdown.")},
       {"reply_to_message_id", Text("Optional. ID of the message being replied to; the host will render the new "
                                    "message as a threaded reply under it.")}},
      {"channel", "text"});
  return s;
}

const base::json::RawJSON& DMSchema() {
  static const auto s = Schema({{"user", Text("Recipient user name (without leading @) or user UUID.")},
                                {"text", Text("The DM body. Plain text or markdown.")}},
                               {"user", "text"});
  return s;
}

const base::json::RawJSON& MentionSchema() {
  static const auto s =
      Schema({{"channel", Text("Channel name (without leading #) or channel UUID.")},
              {"user", Text("User name to @-mention (without leading @) or user UUID.")},
              {"text", Text("The message body (without the @-prefix; the tool adds it).")}},
             {"channel", "user", "text"});
  return s;
}

const base::json::RawJSON& ReactSchema() {
  static const auto s =
      Schema({{"channel", Text("Channel name (without leading #) or channel UUID that hosts the target message.")},
              {"message_id", Text("UUID of the message to react to.")},
              {"emoji", Text("The emoji to react with, e.g. \":+1:\" or \":tada:\".")}},
             {"channel", "message_id", "emoji"});
  return s;
}

const base::json::RawJSON& QuestionSchema() {
  // An immediately called lambda builds the nested schema once; its maxItems and maxLength figures
  // match kMaxQuestions, kMaxOptions and kMaxHeaderChars.
  static const auto s = [] {
    Value option = {{"type", "object"},
                    {"required", {"value", "label"}},
                    {"properties",
                     {{"value", Text("Internal value (e.g. 'red', 'blue').")},
                      {"label", Text("Human-readable label shown in the UI.")},
                      {"description", Text("Optional secondary text shown next to the label.")}}}};
    Value header = Text("Optional short label rendered above the prompt (e.g. \"Pick a color\"). Max 30 chars; "
                        "longer values are rejected by the host.");
    header["maxLength"] = 30;
    Value question = {
        {"type", "object"},
        {"required", {"prompt", "options"}},
        {"properties",
         {{"id", Text("Optional question id (auto-generated if omitted).")},
          {"prompt", Text("The question to ask. Plain text or markdown.")},
          {"header", header},
          {"options", {{"type", "array"}, {"minItems", 1}, {"maxItems", 8}, {"items", option}}},
          {"multiSelect",
           {{"type", "boolean"}, {"description", "false=single (radio), true=multi (checkboxes). Default false."}}},
          {"allowOther",
           {{"type", "boolean"}, {"description", "true=add an 'Other' free-text input. Default false."}}}}}};
    Value title = Text("Optional short title shown above the question block.");
    title["maxLength"] = 120;
    Value block = {
        {"type", "object"},
        {"description",
         "Rich form: a question block with one or more questions, structured options, multiSelect, and allowOther "
         "support. Use this when you need multi-question blocks, structured options with value/label/description, "
         "or non-trivial UX like checkboxes or 'Other' free-text. Mutually exclusive with `question`."},
        {"required", Value::array({"questions"})},
        {"properties",
         {{"title", title},
          {"questions", {{"type", "array"}, {"minItems", 1}, {"maxItems", 5}, {"items", question}}}}}};
    // Only channel is required here; the choice between question and block is enforced by
    // ValidateQuestion, not by the schema.
    return Schema(
        {{"channel", Text("Channel name (without leading #) or channel UUID. Must match the invocation channel.")},
         {"question", Text("Simple form: a plain-text question. The tool auto-constructs a block with one question "
                           "(prompt=question, single-select, options=[Yes, No, Other]). Use this for quick yes/no "
                           "asks. Mutually exclusive with `block`.")},
         {"block", block}},
        {"channel"});
  }();
  return s;
}

const base::json::RawJSON& NoArgumentsSchema() {
  // An empty property object and no required keys: the tool takes no arguments.
  static const auto s = Schema(Value::object(), {});
  return s;
}

// The agent's text as it is posted: shortened like a reply, for a run.
std::string Posted(const Daemon* d, const InvocationContext* inv, const std::string& text) {
  // Text passes through unchanged when there is no daemon, no chat run records or no invocation;
  // otherwise the run records shorten it for the invocation's agent.
  const RunRecords* records = d ? d->Runs().ChatRuns.get() : nullptr;
  return inv && records ? records->Summarize(inv->GlobalAgentID, text) : text;
}

std::string ChannelMessagesURL(const Daemon* d, const Value& args, const InvocationContext* inv) {
  // A missing channel argument resolves from an empty string; the resolved id is path-escaped
  // before it becomes a URL segment.
  return HostBase(inv) + "/api/chat/channels/" +
         urlPathEscape(resolveChannelID(d, inv, stringArg(args, "channel").value_or(""))) + "/messages/agent";
}

Value AgentFields(Value body, const InvocationContext* inv) {
  // Takes the body by value and returns it, so callers move it in and get it back with both ids
  // set.
  body["global_agent_id"] = AgentID(inv);
  body["agent_run_id"] = RunID(inv);
  return body;
}

ChatTool PostMessage() {
  ChatTool t;
  t.Name = "kv_post_message";
  t.Description =
      "Post a message to a Kelvane chat channel. The agent's own replies are routed to its origin channel "
      "automatically; use this tool to post to OTHER channels (e.g. \"#code\").";
  t.InputSchema = PostSchema();
  // Only this message tool sets AllowOtherChannel, in line with posting outside the origin
  // channel.
  t.AllowOtherChannel = true;
  t.validateArgs = [](const Value& args) { return Require(args, {"channel", "text"}); };
  t.buildRequestURL = ChannelMessagesURL;
  t.buildRequestBody = [](const Daemon* d, const Value& args, const InvocationContext* inv) -> base::Result<Value> {
    Value body = Value::object();
    body["content"] = Posted(d, inv, stringArg(args, "text").value_or(""));
    body = AgentFields(std::move(body), inv);
    // reply_to_message_id is copied only when present as a string.
    if (auto reply_to = stringArg(args, "reply_to_message_id")) body["reply_to_message_id"] = *reply_to;
    // The run's thread belongs to the run's channel only.
    if (inv && !inv->ThreadID.empty() &&
        resolveChannelID(nullptr, inv, stringArg(args, "channel").value_or("")) == inv->ChannelID)
      body["thread_id"] = inv->ThreadID;
    return body;
  };
  return t;
}

ChatTool DMUser() {
  ChatTool t;
  t.Name = "kv_dm_user";
  t.Description =
      "Send a direct message to a single Kelvane user. The recipient receives it in their DM inbox, not in any "
      "channel.";
  t.InputSchema = DMSchema();
  t.validateArgs = [](const Value& args) { return Require(args, {"user", "text"}); };
  t.buildRequestURL = [](const Daemon*, const Value&, const InvocationContext* inv) {
    return HostBase(inv) + "/api/chat/dm/messages/agent";
  };
  t.buildRequestBody = [](const Daemon* d, const Value& args, const InvocationContext* inv) -> base::Result<Value> {
    Value body = Value::object();
    // The user argument goes out as to_user_id unchanged, whether it was a name or a UUID.
    body["to_user_id"] = stringArg(args, "user").value_or("");
    body["content"] = Posted(d, inv, stringArg(args, "text").value_or(""));
    return AgentFields(std::move(body), inv);
  };
  return t;
}

ChatTool Mention() {
  ChatTool t;
  t.Name = "kv_mention";
  t.Description =
      "Post a message to a channel that @-mentions a specific user. The recipient gets a notification; the message "
      "body is prefixed with `@user` automatically.";
  t.InputSchema = MentionSchema();
  t.validateArgs = [](const Value& args) { return Require(args, {"channel", "user", "text"}); };
  t.buildRequestURL = ChannelMessagesURL;
  t.buildRequestBody = [](const Daemon* d, const Value& args, const InvocationContext* inv) -> base::Result<Value> {
    const std::string text = Posted(d, inv, stringArg(args, "text").value_or(""));
    // The prefix comes from the raw user argument, so a UUID yields "@<uuid> ".
    const std::string prefix = "@" + stringArg(args, "user").value_or("") + " ";
    Value body = Value::object();
    // The check runs on the shortened text: with user "ana", "@ana hi" is kept as is and "hi"
    // becomes "@ana hi"; "@anna hi" does not match and gets the prefix too.
    body["content"] = text.compare(0, prefix.size(), prefix) == 0 ? text : prefix + text;
    return AgentFields(std::move(body), inv);
  };
  return t;
}

ChatTool React() {
  ChatTool t;
  t.Name = "kv_react";
  t.Description = "Add an emoji reaction to an existing message in a Kelvane chat channel.";
  t.InputSchema = ReactSchema();
  t.validateArgs = [](const Value& args) { return Require(args, {"channel", "message_id", "emoji"}); };
  t.buildRequestURL = [](const Daemon* d, const Value& args, const InvocationContext* inv) {
    // The channel id and the message id are each escaped as separate path segments.
    return HostBase(inv) + "/api/chat/channels/" +
           urlPathEscape(resolveChannelID(d, inv, stringArg(args, "channel").value_or(""))) + "/messages/" +
           urlPathEscape(stringArg(args, "message_id").value_or("")) + "/reactions";
  };
  t.buildRequestBody = [](const Daemon*, const Value& args, const InvocationContext* inv) -> base::Result<Value> {
    Value body = Value::object();
    body["emoji"] = stringArg(args, "emoji").value_or("");
    return AgentFields(std::move(body), inv);
  };
  return t;
}

// --- kv_question ---------------------------------------------------------------

bool IsTrue(const Value& obj, const char* key) {
  // Only a JSON true counts: a missing key, the string "true" or the number 1 all give false.
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::string ValidateOptions(size_t qi, const Value& question) {
  // Returns an empty string when every option passes and the first problem otherwise; qi and oi
  // place it, e.g. block.questions[2].options[0].
  auto opts = question.find("options");
  if (opts == question.end() || !opts->is_array() || opts->empty())
    return base::Sprintf("block.questions[%d].options must be a non-empty array", qi);
  // Nine or more options fail; exactly eight pass.
  if (opts->size() > kMaxOptions) return base::Sprintf("block.questions[%d].options cannot exceed 8 entries", qi);
  for (size_t oi = 0; oi < opts->size(); ++oi) {
    const Value& opt = (*opts)[oi];
    if (!opt.is_object()) return base::Sprintf("block.questions[%d].options[%d] not an object", qi, oi);
    // value and label must be strings; description is not checked here.
    if (!stringArg(opt, "value")) return base::Sprintf("block.questions[%d].options[%d].value is required", qi, oi);
    if (!stringArg(opt, "label")) return base::Sprintf("block.questions[%d].options[%d].Label is required", qi, oi);
  }
  return "";
}

std::string ValidateQuestion(const Value& args) {
  // Rules run in order and the first failure is returned; an empty string means the arguments
  // pass.
  if (!stringArg(args, "channel")) return "channel is required";
  // A question that is present but not a string does not count as the simple form, so with no
  // block it fails as neither form given.
  const bool simple = stringArg(args, "question").has_value();
  // A block key of any type counts as the rich form; its shape is checked below.
  const bool rich = args.is_object() && args.contains("block");
  if (!simple && !rich) return "either `question` (simple) or `block` (rich) is required";
  if (simple && rich) return "`question` and `block` are mutually exclusive — pass one or the other";
  if (simple) return "";
  // args is const and the key is known to be present, so this read does not insert.
  const Value& block = args["block"];
  if (!block.is_object()) return "block must be an object with questions array";
  auto questions = block.find("questions");
  if (questions == block.end() || !questions->is_array() || questions->empty())
    return "block.questions must be a non-empty array";
  if (questions->size() > kMaxQuestions) return "block.questions cannot exceed 5 entries";
  for (size_t qi = 0; qi < questions->size(); ++qi) {
    const Value& q = (*questions)[qi];
    if (!q.is_object()) return base::Sprintf("block.questions[%d] not an object", qi);
    if (!stringArg(q, "prompt")) return base::Sprintf("block.questions[%d].prompt is required", qi);
    // Header length counts UTF-8 characters, not bytes: a 30-character header in any script
    // passes, 31 fails, and the message reports the count.
    if (auto header = stringArg(q, "header"); header && base::Utf8Length(*header) > kMaxHeaderChars)
      return base::Sprintf("block.questions[%d].header exceeds 30 chars (got %d)", qi, base::Utf8Length(*header));
    if (std::string why = ValidateOptions(qi, q); !why.empty()) return why;
  }
  return "";
}

// Each option as the dashboard takes it: value, label and a description
// that says something; nothing else the agent put there.
Value normalizeBlockOptions(const Value& options) {
  // Non-array input gives an empty array and non-object entries are skipped, so the output can be
  // shorter than the input.
  Value out = Value::array();
  if (!options.is_array()) return out;
  for (const auto& opt : options) {
    if (!opt.is_object()) continue;
    Value o = Value::object();
    // A missing value or label becomes JSON null rather than being left out.
    o["value"] = opt.value("value", Value());
    o["label"] = opt.value("label", Value());
    // An empty or non-string description is dropped.
    if (auto d = opt.find("description"); d != opt.end() && d->is_string() && !d->get_ref<const std::string&>().empty())
      o["description"] = *d;
    out.push_back(std::move(o));
  }
  return out;
}

Value QuestionBlock(const Value& args, const InvocationContext* inv) {
  Value block = Value::object();
  // The block id is derived from the run id, e.g. run "r7" gives "chat-block-r7".
  block["id"] = "chat-block-" + RunID(inv);
  Value questions = Value::array();
  // The simple form becomes one single-select question with Yes and No options and allowOther set,
  // which supplies the free-text Other.
  if (auto simple = stringArg(args, "question")) {
    questions.push_back({{"id", "chat-q-1"},
                         {"prompt", *simple},
                         {"selection", "single"},
                         {"options", Value::array({{{"value", "yes"}, {"label", "Yes"}}, {{"value", "no"}, {"label", "No"}}})},
                         {"allowOther", true}});
    block["questions"] = std::move(questions);
    return block;
  }
  // The rich form is read as already checked by ValidateQuestion; question ids are renumbered
  // chat-q-1, chat-q-2 and so on in array order, ignoring any id the agent gave.
  const Value& rich = args["block"];
  if (auto title = rich.find("title");
      title != rich.end() && title->is_string() && !title->get_ref<const std::string&>().empty())
    block["title"] = *title;
  size_t k = 0;
  for (const auto& q : rich["questions"]) {
    Value out = Value::object();
    out["id"] = base::Sprintf("chat-q-%d", ++k);
    out["prompt"] = q.value("prompt", Value());
    // multiSelect true maps to selection "multi", anything else to "single"; allowOther is written
    // only when true.
    out["selection"] = IsTrue(q, "multiSelect") ? "multi" : "single";
    out["options"] = normalizeBlockOptions(q.value("options", Value()));
    if (IsTrue(q, "allowOther")) out["allowOther"] = true;
    // The header is copied only when it is a string.
    if (auto header = stringArg(q, "header")) out["header"] = *header;
    questions.push_back(std::move(out));
  }
  block["questions"] = std::move(questions);
  return block;
}

ChatTool Question() {
  ChatTool t;
  t.Name = "kv_question";
  t.Description =
      "Ask the human an interactive question (or a block of questions) via the dashboard UI before you proceed. "
      "Blocks until the human answers (up to 10 min) and returns their structured response. Supports single or "
      "multiple questions per block, structured options with value/label/description, multiSelect, and a free-text "
      "'Other' option. If the 10-minute timeout fires before the human responds, the tool returns a timeout result "
      "instead of an error so you can retry or continue. SIMPLE FORM: pass `question` (a plain string) for a single "
      "yes/no question — the tool auto-constructs the block with default Yes/No/Other options. RICH FORM: pass "
      "`block` with structured questions/options for advanced UX.";
  t.InputSchema = QuestionSchema();
  t.validateArgs = ValidateQuestion;
  t.buildRequestURL = [](const Daemon* d, const Value& args, const InvocationContext* inv) {
    return HostBase(inv) + "/api/chat/channels/" +
           urlPathEscape(resolveChannelID(d, inv, stringArg(args, "channel").value_or(""))) + "/agent-question-ask";
  };
  t.buildRequestBody = [](const Daemon*, const Value& args, const InvocationContext* inv) -> base::Result<Value> {
    Value body = Value::object();
    body["block"] = QuestionBlock(args, inv);
    // Unlike the message tools, this body carries camelCase runId and globalAgentId and is not
    // built through AgentFields.
    body["runId"] = RunID(inv);
    body["globalAgentId"] = AgentID(inv);
    body["async"] = true;
    return body;
  };
  // Nobody answered in time: the agent may ask again or go on.
  t.mapHostError = [](const JSONRPCError& err, const Value&, const InvocationContext* inv) -> std::optional<Value> {
    // Only a 408 host status is turned into a result; nullopt leaves every other error to pass
    // through as an error.
    if (!IsHostStatus(err, 408)) return std::nullopt;
    // The timeout result carries the run id and the invocation's channel, which is empty without
    // an invocation.
    return Value{{"status", "timeout"},
                 {"message", "no human response within 10 minutes"},
                 {"runId", RunID(inv)},
                 {"channelId", inv ? inv->ChannelID : ""}};
  };
  return t;
}

// --- answered from memory ---------------------------------------------------------

ToolResult NoDaemon() { return ToolResult::Fail(kToolFailed, "internal", "daemon not available"); }

// Empty when the daemon has no channel directory.
std::string ServerName(const Daemon& d) { return d.Channels ? d.Channels->ServerName() : ""; }

ChatTool ListChannels() {
  ChatTool t;
  t.Name = "kv_list_channels";
  t.Description =
      "List all channels on the agent's current server. Returns each channel as {id, name}. Use this to discover "
      "channel names (e.g. for kv_post_message) without guessing — the cached list mirrors what the dashboard "
      "renders in the channel rail.";
  t.InputSchema = NoArgumentsSchema();
  t.localExecute = [](Daemon* d, const InvocationContext*, const Value&) {
    if (!d) return NoDaemon();
    Value channels = Value::array();
    // With no channel directory the list is empty, but serverId and serverName are still returned.
    if (d->Channels) {
      // Entries follow the order ChannelsByID yields.
      for (const auto& [id, name] : d->Channels->ChannelsByID()) channels.push_back({{"id", id}, {"name", name}});
    }
    Value out = Value::object();
    out["serverId"] = d->Server;
    out["serverName"] = ServerName(*d);
    out["channels"] = std::move(channels);
    return ToolResult::Of(std::move(out));
  };
  return t;
}

ChatTool SessionInfo() {
  ChatTool t;
  t.Name = "kv_session_info";
  t.Description =
      "Return this corund's local session metadata (label, project root, host URL, server, session id, workspace "
      "alias, device fingerprint, color key, version, identity public key). Reads straight from the corund's "
      "in-memory state — no host round-trip, so this works whether the host is reachable or not. Use this to "
      "identify which session this CLI owns when the host is down.";
  t.InputSchema = NoArgumentsSchema();
  t.localExecute = [](Daemon* d, const InvocationContext*, const Value&) {
    if (!d) return NoDaemon();
    Value out = Value::object();
    out["label"] = d->Label;
    out["projectRoot"] = d->ProjectRoot;
    out["host"] = d->Host;
    out["serverId"] = d->Server;
    out["serverName"] = ServerName(*d);
    // Session id and color key are read through Load(); the other fields are read directly.
    out["sessionId"] = d->SessionID.Load();
    out["workspaceAlias"] = d->WorkspaceAlias;
    out["deviceFp"] = d->DeviceFP;
    out["colorKey"] = d->ColorKey.Load();
    out["version"] = d->Version;
    out["mcpPort"] = d->MCPPort;
    if (d->Identity) {
      // identityPublicKey is left out when there is no identity or its hex key is empty.
      if (std::string key = d->Identity->PublicHex(); !key.empty()) out["identityPublicKey"] = key;
    }
    // now is present only when the daemon has a clock function set, and is formatted in UTC.
    if (d->Now) out["now"] = d->Now().UTC().Format();
    return ToolResult::Of(std::move(out));
  };
  return t;
}

}  // namespace

std::vector<ChatTool> MessageTools() {
  std::vector<ChatTool> tools;
  // The reserve matches the seven tools pushed below.
  tools.reserve(7);
  tools.push_back(PostMessage());
  tools.push_back(DMUser());
  tools.push_back(Mention());
  tools.push_back(React());
  tools.push_back(Question());
  tools.push_back(ListChannels());
  tools.push_back(SessionInfo());
  return tools;
}

}  // namespace chatbridge
