/*
 * Turns an ACP agent's session/update notifications into run events for one attempt. Update checks
 * each notification's types and dispatches on its sessionUpdate kind: reply chunks become RunToken
 * events, each run of them opened by a "Writing reply" lifecycle event; thought chunks become
 * RunReasoning; usage updates keep a token count. Tool call updates build up a pending ToolState
 * per toolCallId until a completed or failed status emits a RunToolCall, edited-file records and
 * git activity. Finish closes the attempt with a lifecycle event and RunFinish, and the
 * acp_internal helpers derive a call's name, input and output from its state.
 */
#include "runtimes/acp/acp_translator.h"

#include <re2/re2.h>

#include "agentproto/run.h"
#include "base/strings.h"
#include "runtimes/claude/claude_stream.h"
#include "runtimes/file_image.h"
#include "runtimes/git_activity.h"
#include "base/json.h"
#include "runtimes/json_text.h"
#include "runtimes/tool_labels.h"

namespace runtimes {

namespace {

using Value = base::json::Value;
using ToolState = ACPTranslator::ToolState;
using ToolContent = ACPTranslator::ToolContent;

const Value* Member(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A member that must be a string when present; false for another type.
bool OptString(const Value& obj, const char* key, std::optional<std::string>& out) {
  // Absent and null members both pass and leave out as it was; only a present value of another
  // type fails.
  const Value* v = Member(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// The update's members the translator reads must have their types; an
// update that does not is dropped whole, as one that does not decode.
bool WellTyped(const Value& u) {
  std::optional<std::string> s;
  for (const char* key : {"sessionUpdate", "messageId", "toolCallId", "title", "kind", "status"})
    if (!OptString(u, key, s)) return false;
  if (const Value* used = Member(u, "used"); used && !used->is_null() && !used->is_number_integer()) return false;
  // Locations must be an array whose items are null or objects with a string path when present.
  if (const Value* locs = Member(u, "locations"); locs && !locs->is_null()) {
    if (!locs->is_array()) return false;
    for (const auto& l : *locs) {
      if (l.is_null()) continue;
      if (!l.is_object() || !OptString(l, "path", s)) return false;
    }
  }
  return true;
}

// All or nothing: one malformed item makes the whole list unreadable, and the caller then keeps
// the call's earlier content. Null items stay as empty entries, so positions are kept.
std::optional<std::vector<ToolContent>> ReadToolContent(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<ToolContent> items;
  for (const auto& item : v) {
    ToolContent c;
    if (item.is_null()) {
      items.push_back(c);
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    std::optional<std::string> type, path;
    if (!OptString(item, "type", type) || !OptString(item, "path", path) || !OptString(item, "oldText", c.OldText) ||
        !OptString(item, "newText", c.NewText))
      return std::nullopt;
    c.Type = type.value_or("");
    c.Path = path.value_or("");
    if (const Value* block = Member(item, "content"); block && !block->is_null()) {
      if (!block->is_object()) return std::nullopt;
      if (!OptString(*block, "type", c.BlockType) || !OptString(*block, "text", c.BlockText)) return std::nullopt;
    }
    items.push_back(std::move(c));
  }
  return items;
}

bool IsFileWriteTool(std::string_view name) { return IsWriteTool(name); }

}  // namespace

namespace acp_internal {

// A missing or empty type counts as text; any other type, a non-object block or a wrongly typed
// member gives empty text, which callers treat as no chunk.
std::string BlockText(const Value& block) {
  if (!block.is_object()) return "";
  std::optional<std::string> type, text;
  if (!OptString(block, "type", type) || !OptString(block, "text", text)) return "";
  if (type && !type->empty() && *type != "text") return "";
  return text.value_or("");
}

std::string ToolName(const ToolState& state) {
  // A chat tool in the title wins over kind and title: a kv_ name at the start, after "__" or
  // after any non-word character. For example the title "mcp__chat__kv_post_message" gives
  // "kv_post_message".
  static const RE2 chat_tool("(?:^|__|[^A-Za-z0-9_])(kv_[a-z][a-z0-9_]*)");
  std::string chat;
  if (RE2::PartialMatch(state.title, chat_tool, &chat)) return chat;
  const std::string& kind = state.kind;
  // A diff with no oldText creates a file, so an edit whose content holds one is named "write";
  // otherwise "edit".
  if (kind == "edit") {
    for (const auto& c : state.content)
      if (c.Type == "diff" && !c.OldText) return "write";
    return "edit";
  }
  static const std::map<std::string_view, std::string_view> kKinds{
      {"move", "move"}, {"read", "read"},     {"fetch", "webfetch"}, {"think", "think"},
      {"delete", "delete"}, {"search", "grep"}, {"execute", "bash"},
  };
  if (auto it = kKinds.find(kind); it != kKinds.end()) return std::string(it->second);
  // With no chat tool and no known kind, the title decides: "mcp__" titles go through the Claude
  // naming, else its first word, at most 32 bytes, stripped of surrounding colons, backticks and
  // quotes, and lowercased. For example "`Read` notes.md" gives "read".
  std::string_view title = base::TrimSpace(state.title);
  if (!title.empty()) {
    if (title.substr(0, 5) == "mcp__") return claude_internal::ClaudeToolName(title);
    size_t end = title.find_first_of(" \t\r\n\v\f");
    std::string_view word = title.substr(0, end);
    if (word.size() <= 32) {
      while (!word.empty() && std::string_view(":`'\"").find(word.front()) != std::string_view::npos)
        word.remove_prefix(1);
      while (!word.empty() && std::string_view(":`'\"").find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
      if (!word.empty()) return base::Lower(word);
    }
  }
  return "tool";
}

// Non-string items are dropped before the shell-wrapper check, so ["bash","-lc","ls -la"] gives
// "ls -la" while ["git","status"] gives "git status"; any other type gives empty text.
std::string CommandString(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return "";
  std::vector<std::string> items;
  for (const auto& v : value)
    if (v.is_string()) items.push_back(v.get<std::string>());
  if (items.size() >= 3 && (items[1] == "-lc" || items[1] == "-c")) return items.back();
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Works on a copy of an object rawInput, or an empty object otherwise. Bash commands given as
// lists become one string. Write and read tools with no path, file_path or filePath get the call's
// first path.
std::pair<std::string, std::string> Normalized(const ToolState& state) {
  std::string name = ToolName(state);
  bool has_raw = state.rawInput.has_value();
  Value obj = has_raw && state.rawInput->is_object() ? *state.rawInput : Value::object();
  bool changed = false;
  if (name == "bash") {
    if (const Value* cmd = Member(obj, "command")) {
      std::string text = CommandString(*cmd);
      if (!text.empty() && !(cmd->is_string() && cmd->get_ref<const std::string&>() == text)) {
        obj["command"] = text;
        changed = true;
      }
    }
  }
  if ((IsFileWriteTool(name) || name == "read") && !obj.contains("path") && !obj.contains("file_path") &&
      !obj.contains("filePath")) {
    if (std::string first = state.FirstPath(); !first.empty()) {
      obj["path"] = first;
      changed = true;
    }
  }
  // Unchanged input is dumped from rawInput itself, so a non-object rawInput passes through as it
  // is; no rawInput at all gives "{}" when nothing was added.
  if (changed || !has_raw) return {name, obj.empty() ? "{}" : base::json::Dump(obj)};
  return {name, base::json::Dump(*state.rawInput)};
}

// rawOutput wins over content: a string is used as is, an object gives its first non-empty string
// member in the listed order, anything else its JSON. Without it, the text of "content" items is
// joined with newlines.
std::string OutputText(const ToolState& state) {
  if (state.rawOutput) {
    const Value& out = *state.rawOutput;
    if (out.is_string()) return out.get<std::string>();
    if (out.is_object()) {
      for (const char* key : {"output", "stdout", "result", "content", "formatted_output", "aggregated_output"}) {
        const Value* v = Member(out, key);
        if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
      }
    }
    return base::json::Dump(out);
  }
  std::string text;
  for (const auto& c : state.content) {
    if (c.Type != "content" || !c.BlockText || c.BlockText->empty()) continue;
    if (!text.empty()) text += '\n';
    text += *c.BlockText;
  }
  return text;
}

}  // namespace acp_internal

std::string ToolState::FirstPath() const {
  for (const auto& c : content)
    if (c.Type == "diff" && !c.Path.empty()) return c.Path;
  for (const auto& l : locations)
    if (!l.empty()) return l;
  return "";
}

ACPTranslator::ACPTranslator(std::string run_id, std::string agent_id, std::string workdir,
                             std::shared_ptr<EditedFilesTracker> tracker)
    : run_id_(std::move(run_id)),
      agent_id_(std::move(agent_id)),
      workdir_(std::move(workdir)),
      tracker_(std::move(tracker)) {}

RunEvent ACPTranslator::Lifecycle(std::string_view phase, std::string detail) const {
  auto ev = std::make_unique<agentproto::RunLifecycle>();
  ev->TaskID = run_id_;
  ev->Phase = phase;
  ev->Detail = std::move(detail);
  ev->AgentID = agent_id_;
  return ev;
}

// The replay check comes before parsing to skip the work, and the depth check before parsing
// bounds nesting; bad JSON is parsed without exceptions and dropped silently.
std::vector<RunEvent> ACPTranslator::Update(std::string_view params) {
  if (replaying_.load()) return {};
  if (base::json::NestsDeeperThan(params, base::json::kMaxDepth)) return {};
  Value v = Value::parse(params.begin(), params.end(), nullptr, false);
  if (v.is_discarded()) return {};
  return Update(v);
}

std::vector<RunEvent> ACPTranslator::Update(const Value& params) {
  Events out;
  if (replaying_.load() || !params.is_object()) return out;
  if (const Value* sid = Member(params, "sessionId"); sid && !sid->is_null() && !sid->is_string()) return out;
  const Value* update = Member(params, "update");
  if (!update || !update->is_object() || !WellTyped(*update)) return out;
  const Value* kind = Member(*update, "sessionUpdate");
  if (!kind || !kind->is_string()) return out;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "agent_message_chunk") {
    OnMessageChunk(*update, out);
  } else if (k == "agent_thought_chunk") {
    OnThoughtChunk(*update, out);
  } else if (k == "tool_call" || k == "tool_call_update") {
    OnToolCall(*update, out);
  } else if (k == "usage_update") {
    // Each usage_update overwrites the count; Finish falls back on the last one when the prompt
    // answer carries no usage.
    if (const Value* used = Member(*update, "used"); used && used->is_number_integer()) used_tokens_ = used->get<int64_t>();
  }
  return out;
}

void ACPTranslator::OnMessageChunk(const Value& update, Events& out) {
  const Value* content = Member(update, "content");
  std::string text = content ? acp_internal::BlockText(*content) : "";
  if (text.empty()) return;
  std::string id;
  if (const Value* mid = Member(update, "messageId"); mid && mid->is_string()) id = mid->get<std::string>();
  // Chunks without a messageId share an id per segment, so text after a tool call counts as a new
  // message.
  if (id.empty()) id = "acp:" + std::to_string(segment_);
  // For example chunks of message m1, m1, then a tool call, then an id-less chunk give two
  // "Writing reply" events.
  if (!text_in_seg_ || id != last_msg_id_) out.push_back(Lifecycle(agentproto::kPhaseOutput, "Writing reply"));
  text_in_seg_ = true;
  last_msg_id_ = id;
  auto tok = std::make_unique<agentproto::RunToken>();
  tok->TaskID = run_id_;
  tok->Delta = std::move(text);
  tok->Index = tok_idx_++;
  tok->PartID = std::move(id);
  out.push_back(std::move(tok));
}

void ACPTranslator::OnThoughtChunk(const Value& update, Events& out) {
  const Value* content = Member(update, "content");
  std::string text = content ? acp_internal::BlockText(*content) : "";
  if (text.empty()) return;
  auto ev = std::make_unique<agentproto::RunReasoning>();
  ev->TaskID = run_id_;
  ev->Text = std::move(text);
  ev->Index = reas_idx_++;
  out.push_back(std::move(ev));
}

void ACPTranslator::OnToolCall(const Value& update, Events& out) {
  const Value* idv = Member(update, "toolCallId");
  if (!idv || !idv->is_string() || idv->get_ref<const std::string&>().empty()) return;
  const std::string& id = idv->get_ref<const std::string&>();
  // tool_call and tool_call_update are handled alike; an update for an unseen id creates its
  // state. Members present replace earlier values, absent ones keep them.
  ToolState& state = pending_[id];

  if (const Value* v = Member(update, "title"); v && v->is_string()) state.title = v->get<std::string>();
  if (const Value* v = Member(update, "kind"); v && v->is_string()) state.kind = v->get<std::string>();
  if (const Value* v = Member(update, "rawInput"); v && !v->is_null()) state.rawInput = *v;
  if (const Value* v = Member(update, "rawOutput"); v && !v->is_null()) state.rawOutput = *v;
  if (const Value* v = Member(update, "content"); v && !v->is_null()) {
    if (auto items = ReadToolContent(*v)) state.content = std::move(*items);
  }
  // Locations are replaced only by a non-empty array; an item without a string path becomes an
  // empty entry, which FirstPath skips.
  if (const Value* v = Member(update, "locations"); v && v->is_array() && !v->empty()) {
    state.locations.clear();
    for (const auto& l : *v) {
      const Value* p = l.is_object() ? Member(l, "path") : nullptr;
      state.locations.push_back(p && p->is_string() ? p->get<std::string>() : "");
    }
  }

  if (!state.announced) {
    state.announced = true;
    // Announcing a tool closes the current text segment so the next reply chunk opens a new one.
    if (text_in_seg_) {
      ++segment_;
      text_in_seg_ = false;
    }
    auto [name, input] = acp_internal::Normalized(state);
    out.push_back(Lifecycle(agentproto::kPhaseWorking, ToolHumanLabel(name, input)));
  }
  const Value* status = Member(update, "status");
  if (status && status->is_string()) {
    const std::string& s = status->get_ref<const std::string&>();
    if (s == "completed" || s == "failed") {
      // Moved out before erase, since state refers into the map. Other statuses leave the call
      // pending.
      ToolState done = std::move(state);
      pending_.erase(id);
      FinishTool(done, s == "completed", out);
    }
  }
}

void ACPTranslator::FinishTool(const ToolState& state, bool ok, Events& out) {
  auto [name, input] = acp_internal::Normalized(state);
  auto call = std::make_unique<agentproto::RunToolCall>();
  call->TaskID = run_id_;
  call->Name = name;
  call->Input.text = input;
  call->Output.text = QuotedJSON(claude_internal::TruncateToolOutput(acp_internal::OutputText(state)));
  call->Status = ok ? "ok" : "error";
  out.push_back(std::move(call));
  // A failed call stops here: no file edits are recorded and no git activity is reported.
  if (!ok) return;
  if (tracker_) {
    for (const auto& c : state.content) {
      // Each diff with a path and new text is recorded with before and after images; a missing
      // oldText gives an empty before image and the name "write".
      if (c.Type != "diff" || c.Path.empty() || !c.NewText) continue;
      agentproto::RunToolCall edit;
      edit.TaskID = run_id_;
      edit.Name = c.OldText ? "edit" : "write";
      edit.Input.text = base::json::Dump(Value{{"path", c.Path}});
      edit.Status = "ok";
      std::string before = c.OldText.value_or("");
      KnownImages images;
      images.before_sha = Sha256Hex(before);
      images.before = std::move(before);
      images.after_sha = Sha256Hex(*c.NewText);
      images.after = *c.NewText;
      tracker_->RecordWithPrePost(&edit, images);
    }
  }
  for (auto& a : DetectGitActivities(name, input)) {
    auto ev = std::make_unique<agentproto::ActivitySummary>();
    ev->TaskID = run_id_;
    ev->Kind = std::move(a.Kind);
    ev->Summary = std::move(a.Summary);
    out.push_back(std::move(ev));
  }
}

std::vector<RunEvent> ACPTranslator::Finish(const std::string& stop_reason,
                                            const std::optional<ACPPromptUsage>& usage) {
  auto finish = std::make_unique<agentproto::RunFinish>();
  finish->TaskID = run_id_;
  finish->Status = "ok";
  if (usage) {
    // For example 100 input, 20 cached-read, 5 cached-write and 30 output tokens give TokensIn 125
    // and TokensOut 30.
    finish->TokensIn = usage->InputTokens + usage->CachedReadTokens + usage->CachedWriteTokens;
    finish->TokensOut = usage->OutputTokens;
  } else {
    // Without prompt usage only TokensIn is set, from the last usage_update, or 0 if none came.
    finish->TokensIn = used_tokens_;
  }
  Events out;
  // Any other stop reason, such as "max_tokens", becomes the finish status and error and a "Run
  // stopped: max_tokens" event.
  if (stop_reason.empty() || stop_reason == "end_turn") {
    out.push_back(Lifecycle(agentproto::kPhaseIdle, "Run completed"));
  } else {
    finish->Status = stop_reason;
    finish->Err = stop_reason;
    out.push_back(Lifecycle(agentproto::kPhaseStopped, "Run stopped: " + stop_reason));
  }
  out.push_back(std::move(finish));
  return out;
}

}  // namespace runtimes
