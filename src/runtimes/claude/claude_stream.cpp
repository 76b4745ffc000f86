/*
 * Turns Claude Code's stream-json output lines into run events. Translate decodes each line and
 * dispatches on its type. An init line records the session, model and MCP status, and top-level
 * stream events emit tokens, reasoning and phase changes as they stream. Assistant messages add
 * text that was not streamed and hold tool calls as pending; user messages pair tool results with
 * those calls, record edits and report git activity. A result line produces the finish or the
 * error. The streamed message ids, pending tools, counters and rate-limit windows carry across
 * lines, so one translator must see one run's lines in order.
 */
#include "runtimes/claude/claude_stream.h"

#include "base/format.h"
#include "base/strings.h"
#include "runtimes/claude/claude_records.h"
#include "runtimes/file_image.h"
#include "runtimes/git_activity.h"
#include "runtimes/json_text.h"
#include "runtimes/paths.h"
#include "runtimes/tool_labels.h"

namespace runtimes {

namespace {

// Assistant messages with this model yield no text tokens.
constexpr std::string_view kSyntheticModel = "<synthetic>";
constexpr std::string_view kTruncatedMark = "…[truncated]";

// Returns nullopt both when content is absent and when it does not decode as a list of blocks.
std::optional<std::vector<claude::Block>> DecodeBlocks(const base::json::RawJSON& content) {
  std::vector<claude::Block> blocks;
  if (content.empty()) return std::nullopt;
  if (base::json::Unmarshal(content.text, blocks)) return std::nullopt;
  return blocks;
}

// An "is_error" result line's message, from the most specific source.
std::string ResultErrorMessage(const claude::Line& line) {
  std::string joined;
  for (const auto& e : claude_internal::ClaudeErrorStrings(line.Errors.text)) {
    if (!joined.empty()) joined += "; ";
    joined += e;
  }
  std::string message(base::TrimSpace(joined));
  if (message.empty()) message = std::string(base::TrimSpace(line.Result));
  if (message.empty()) message = "claude reported an error (" + line.Subtype + ")";
  return message;
}

// E.g. subtype "success", num_turns 0 and result "  " match; the same line without num_turns does
// not.
bool IsNoTurnResult(const claude::Line& line) {
  return line.Subtype == "success" && !line.IsError && line.NumTurns && *line.NumTurns == 0 &&
         base::TrimSpace(line.Result).empty();
}

}  // namespace

namespace claude_internal {

// MCP names keep the part after the last "__", e.g. "mcp__srv__kv_get" gives "kv_get"; built-in
// names map to shared labels, and every other name is lowercased, e.g. "Bash" gives "bash".
std::string ClaudeToolName(std::string_view name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (name.substr(0, kPrefix.size()) == kPrefix) {
    size_t last = name.rfind("__");
    // The last separator must lie after the prefix: "mcp__x" finds "__" only at 3 and falls
    // through to lowercasing.
    if (last != std::string_view::npos && last >= kPrefix.size()) return std::string(name.substr(last + 2));
  }
  static const std::map<std::string_view, std::string_view> kNames{
      {"Edit", "edit"}, {"MultiEdit", "edit"}, {"NotebookEdit", "edit"}, {"Read", "read"},
      {"NotebookRead", "read"}, {"Write", "write"}, {"Task", "task"},    {"Agent", "task"},
  };
  auto it = kNames.find(name);
  if (it != kNames.end()) return std::string(it->second);
  return base::Lower(name);
}

// Text that is not JSON comes back as is; JSON null gives "" and a JSON string gives its value. An
// array of well-formed items joins its "text" items with newlines, e.g.
// [{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}] gives "a\nb". Any other
// JSON comes back raw.
std::string ClaudeToolResultText(std::string_view content) {
  if (content.empty()) return {};
  auto parsed = base::json::Parse(content);
  if (!parsed.ok()) return std::string(content);
  const auto& v = *parsed;
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    bool items_ok = true;
    for (const auto& item : v) {
      if (item.is_null()) continue;
      // One item that is not an object, or whose type or text is neither a string nor null, sends
      // the whole raw content back instead.
      if (!item.is_object()) {
        items_ok = false;
        break;
      }
      auto type = item.find("type");
      auto text = item.find("text");
      if ((type != item.end() && !type->is_string() && !type->is_null()) ||
          (text != item.end() && !text->is_string() && !text->is_null())) {
        items_ok = false;
        break;
      }
      if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
      if (!out.empty()) out += '\n';
      if (text != item.end() && text->is_string()) out += text->get_ref<const std::string&>();
    }
    if (items_ok) return out;
  }
  return std::string(content);
}

// Non-empty strings and objects with a non-empty string "message" are kept, in order; other
// entries are skipped, and anything that is not an array gives none.
std::vector<std::string> ClaudeErrorStrings(std::string_view errors) {
  if (errors.empty()) return {};
  auto parsed = base::json::Parse(errors);
  if (!parsed.ok() || !parsed->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : *parsed) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (e.is_object()) {
      auto m = e.find("message");
      if (m != e.end() && m->is_string() && !m->get_ref<const std::string&>().empty()) out.push_back(m->get<std::string>());
    }
  }
  return out;
}

// Three outcomes: nullopt when the line says nothing usable, "" when "originalFile" is null, and
// the file's earlier content otherwise.
std::optional<std::string> ClaudeOriginalFile(std::string_view tool_use_result) {
  if (tool_use_result.empty()) return std::nullopt;
  auto parsed = base::json::Parse(tool_use_result);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("originalFile");
  if (it == parsed->end()) return std::nullopt;
  if (it->is_null()) return std::string();  // the file did not exist
  if (it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// The result is at most the limit plus the mark's bytes; text at or under the limit is returned
// unchanged.
std::string TruncateToolOutput(std::string text) {
  if (text.size() <= kClaudeToolOutputLimit) return text;
  text.resize(kClaudeToolOutputLimit);  // by bytes, even inside a character
  text += kTruncatedMark;
  return text;
}

}  // namespace claude_internal

using namespace claude_internal;

ClaudeStreamTranslator::ClaudeStreamTranslator(std::string run_id, std::string agent_id, std::string project_root,
                                               std::shared_ptr<EditedFilesTracker> tracker)
    : run_id_(std::move(run_id)),
      agent_id_(std::move(agent_id)),
      project_root_(std::move(project_root)),
      tracker_(std::move(tracker)) {}

ClaudeStreamTranslator::~ClaudeStreamTranslator() = default;

RunEvent ClaudeStreamTranslator::Lifecycle(std::string_view phase, std::string detail) const {
  auto ev = std::make_unique<agentproto::RunLifecycle>();
  ev->TaskID = run_id_;
  ev->Phase = std::string(phase);
  ev->Detail = std::move(detail);
  ev->AgentID = agent_id_;
  return ev;
}

// token_index_ counts across the whole run, so tokens carry one rising sequence.
RunEvent ClaudeStreamTranslator::Token(std::string delta, std::string part_id) {
  auto ev = std::make_unique<agentproto::RunToken>();
  ev->TaskID = run_id_;
  ev->Delta = std::move(delta);
  ev->Index = token_index_++;
  ev->PartID = std::move(part_id);
  return ev;
}

RunEvent ClaudeStreamTranslator::Reasoning(std::string text) {
  auto ev = std::make_unique<agentproto::RunReasoning>();
  ev->TaskID = run_id_;
  ev->Text = std::move(text);
  ev->Index = reasoning_index_++;
  return ev;
}

// A line that does not decode, or has an unknown type, yields no events.
std::vector<RunEvent> ClaudeStreamTranslator::Translate(std::string_view text) {
  Events out;
  claude::Line line;
  if (base::json::Unmarshal(text, line)) return out;
  // Lines of a sub-agent carry its parent id: its stream events and its text and thinking are
  // dropped, but its tool calls and results are still tracked.
  bool top_level = line.ParentToolUseID.empty();
  if (line.Type == "system") {
    if (line.Subtype == "init") OnInit(line, out);
  } else if (line.Type == "stream_event") {
    if (top_level && line.Event) OnStreamEvent(*line.Event, out);
  } else if (line.Type == "assistant") {
    if (line.Message) OnAssistant(*line.Message, top_level, out);
  } else if (line.Type == "user") {
    if (line.Message) OnUser(*line.Message, line.ToolUseResult.text, out);
  } else if (line.Type == "result") {
    OnResult(line, out);
  } else if (line.Type == "rate_limit_event") {
    if (line.RateLimitInfo) OnRateLimit(*line.RateLimitInfo);
  }
  return out;
}

// A second init line overwrites the session, model and agents, and merges into the MCP status by
// name.
void ClaudeStreamTranslator::OnInit(const claude::Line& line, Events& out) {
  init_seen_ = true;
  session_id_ = line.SessionID;
  model_ = line.Model;
  agents_ = line.Agents;
  for (const auto& server : line.MCPServers) mcp_status_[server.Name] = server.Status;
  out.push_back(Lifecycle(agentproto::kPhaseWorking, "Claude Code ready"));
}

void ClaudeStreamTranslator::OnStreamEvent(const claude::Event& event, Events& out) {
  if (event.Type == "message_start") {
    if (event.Message) current_message_id_ = event.Message->ID;
  } else if (event.Type == "content_block_start") {
    if (!event.ContentBlock) return;
    if (event.ContentBlock->Type == "thinking") out.push_back(Lifecycle(agentproto::kPhaseThinking, "Thinking"));
    else if (event.ContentBlock->Type == "text") out.push_back(Lifecycle(agentproto::kPhaseOutput, "Writing reply"));
  } else if (event.Type == "content_block_delta") {
    if (!event.Delta) return;
    if (event.Delta->Type == "text_delta" && !event.Delta->Text.empty()) {
      // Marking the message as streamed keeps OnAssistant from sending its full text or thinking
      // again.
      streamed_.insert(current_message_id_);
      out.push_back(Token(event.Delta->Text, current_message_id_ + ":" + std::to_string(event.Index)));
    } else if (event.Delta->Type == "thinking_delta" && !event.Delta->Thinking.empty()) {
      streamed_.insert(current_message_id_);
      out.push_back(Reasoning(event.Delta->Thinking));
    }
  }
}

// Takes the first non-empty "file_path" or "notebook_path", resolves it against the project root,
// and reads the file before the tool's result line arrives, so the content is from before the
// edit.
std::optional<std::string> ClaudeStreamTranslator::ReadPreImage(std::string_view input) const {
  auto parsed = base::json::Parse(input);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  std::string path;
  for (std::string_view key : {"file_path", "notebook_path"}) {
    auto it = parsed->find(key);
    if (it != parsed->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      path = it->get<std::string>();
      break;
    }
  }
  if (path.empty()) return std::nullopt;
  return ReadBeforeContent(ResolveToolPath(project_root_, path)).content;
}

void ClaudeStreamTranslator::OnAssistant(const claude::Message& message, bool top_level, Events& out) {
  auto blocks = DecodeBlocks(message.Content);
  if (!blocks) return;
  bool streamed = streamed_.count(message.ID) > 0;
  for (auto& block : *blocks) {
    if (block.Type == "text") {
      // Skipped when it comes from a sub-agent, is empty, was already streamed, or comes from the
      // synthetic model.
      if (!top_level || block.Text.empty() || streamed || message.Model == kSyntheticModel) continue;
      ++full_text_count_;
      // The run-wide counter keeps part ids distinct, e.g. "msg_1:full1" then "msg_1:full2".
      out.push_back(Token(std::move(block.Text), message.ID + ":full" + std::to_string(full_text_count_)));
    } else if (block.Type == "thinking") {
      if (!top_level || block.Thinking.empty() || streamed) continue;
      out.push_back(Reasoning(std::move(block.Thinking)));
    } else if (block.Type == "tool_use") {
      PendingTool tool;
      tool.name = ClaudeToolName(block.Name);
      tool.input = block.Input.text;
      if (IsWriteTool(tool.name)) tool.before = ReadPreImage(tool.input);
      out.push_back(Lifecycle(agentproto::kPhaseWorking, ToolHumanLabel(tool.name, tool.input)));
      // Keyed by tool use id; a repeated id replaces the earlier pending call.
      pending_[block.ID] = std::move(tool);
    }
  }
}

void ClaudeStreamTranslator::OnUser(const claude::Message& message, const std::string& tool_use_result, Events& out) {
  auto blocks = DecodeBlocks(message.Content);
  if (!blocks) return;
  for (const auto& block : *blocks) {
    if (block.Type != "tool_result") continue;
    PendingTool tool;
    auto it = pending_.find(block.ToolUseID);
    if (it != pending_.end()) {
      tool = std::move(it->second);
      pending_.erase(it);
    } else {
      // A result with no pending call is reported under the name "tool" with empty input.
      tool.name = "tool";
    }
    std::string status = block.IsError ? "error" : "ok";

    auto call = std::make_unique<agentproto::RunToolCall>();
    call->TaskID = run_id_;
    call->Name = tool.name;
    call->Input.text = tool.input;
    // The result is turned into text, cut to the output limit, then stored as a JSON string.
    call->Output.text = QuotedJSON(TruncateToolOutput(ClaudeToolResultText(block.Content.text)));
    call->Status = status;

    // Edits are recorded only for successful write tools when a tracker exists; "originalFile"
    // from the line wins over the pre-image read at the tool call.
    if (tracker_ && status == "ok" && IsWriteTool(tool.name)) {
      std::optional<std::string> before = tool.before;
      if (auto original = ClaudeOriginalFile(tool_use_result)) before = std::move(original);
      if (before) tracker_->RecordWithBefore(call.get(), std::move(*before));
      else tracker_->Record(call.get());
    }
    out.push_back(std::move(call));

    // Git activity is reported only for successful calls.
    if (status != "ok") continue;
    for (auto& activity : DetectGitActivities(tool.name, tool.input)) {
      auto note = std::make_unique<agentproto::ActivitySummary>();
      note->TaskID = run_id_;
      note->Kind = std::move(activity.Kind);
      note->Summary = std::move(activity.Summary);
      out.push_back(std::move(note));
    }
  }
}

void ClaudeStreamTranslator::OnResult(const claude::Line& line, Events& out) {
  // Such a line is only counted: it does not set result_seen_, so it neither arms the kill timer
  // nor ends the run.
  if (IsNoTurnResult(line)) {
    ++no_turn_results_;
    return;
  }
  result_seen_ = true;
  if (!line.SessionID.empty()) session_id_ = line.SessionID;

  if (line.IsError) {
    std::string message = ResultErrorMessage(line);
    // Lets the runtime start a new conversation in place of the stored one.
    if (message.find("No conversation found") != std::string::npos) session_missing_ = true;
    out.push_back(Lifecycle(agentproto::kPhaseStopped, "Run failed"));
    auto err = std::make_unique<agentproto::RunError>();
    err->TaskID = run_id_;
    err->Message = std::move(message);
    out.push_back(std::move(err));
    return;
  }

  auto finish = std::make_unique<agentproto::RunFinish>();
  finish->TaskID = run_id_;
  finish->Status = "ok";
  // The windows gathered from every rate-limit event so far.
  finish->RateLimits = RateLimitList();
  if (line.Usage) {
    // E.g. 100 input, 20 cache creation and 500 cache read tokens give TokensIn 620.
    finish->TokensIn =
        line.Usage->InputTokens + line.Usage->CacheCreationInputTokens + line.Usage->CacheReadInputTokens;
    finish->TokensOut = line.Usage->OutputTokens;
  }
  // A non-success subtype is both the status and the error, e.g. "error_max_turns" gives Status
  // "error_max_turns" and "Run stopped: error_max_turns".
  if (!line.Subtype.empty() && line.Subtype != "success") {
    finish->Status = line.Subtype;
    finish->Err = line.Subtype;
    out.push_back(Lifecycle(agentproto::kPhaseStopped, "Run stopped: " + line.Subtype));
  } else {
    out.push_back(Lifecycle(agentproto::kPhaseIdle, "Run completed"));
  }
  out.push_back(std::move(finish));
}

// Windows are stored by name and kept across events, each later event replacing same-named ones.
// Unified windows with an empty name are skipped, and a single window with no type is ignored.
void ClaudeStreamTranslator::OnRateLimit(const claude::RateLimitInfo& info) {
  if (!info.UnifiedWindows.empty()) {
    for (const auto& [name, w] : info.UnifiedWindows) {
      if (name.empty()) continue;
      rate_limits_[name] = agentproto::RateLimitWindow{name, w.Status, w.Utilization, w.ResetsAt};
    }
    return;
  }
  if (info.RateLimitType.empty()) return;
  rate_limits_[info.RateLimitType] =
      agentproto::RateLimitWindow{info.RateLimitType, info.Status, info.Utilization, info.ResetsAt};
}

// The list comes out in the map's key order, whatever the order the events arrived in.
std::vector<agentproto::RateLimitWindow> ClaudeStreamTranslator::RateLimitList() const {
  std::vector<agentproto::RateLimitWindow> out;
  for (const auto& [name, w] : rate_limits_) out.push_back(w);  // std::map: ascending byte order
  return out;
}

}  // namespace runtimes
