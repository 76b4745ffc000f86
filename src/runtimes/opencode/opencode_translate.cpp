/*
 * Turns OpenCode server events, each a type string with a JSON properties object, into agentproto
 * run events for one task. Decoding reads only session.idle and the four types that carry a record
 * into a DecodedEvent, and rejects members of the wrong JSON type. TranslateDecodedEvent then
 * dispatches by type to the status, session error, delta and part translators. TranslateEvent and
 * TranslateParsedEvent chain decoding and translation, and they log and drop any event that fails
 * to decode. IndexCounters numbers each task's text and reasoning deltas, and the capture
 * functions let an edited-files tracker record a file before a tool writes it.
 */
#include "runtimes/opencode/opencode_translate.h"

#include "agentproto/run.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "runtimes/edited_files.h"
#include "runtimes/git_activity.h"
#include "runtimes/json_text.h"
#include "runtimes/log.h"
#include "runtimes/reply_parse.h"
#include "runtimes/tool_labels.h"

namespace runtimes {

namespace {
namespace octr {

using Value = base::json::Value;

// Retries of one model call from this attempt on are not worth waiting for.
constexpr int64_t kGiveUpAttempt = 5;

// A JSON null reads the same as an absent member, and a container that is not an object has no
// members.
const Value* Member(const Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads a string member as a typed decoder would: absent and null leave it
// empty, another type is an error.
base::Error ReadString(const Value& obj, const char* key, std::string& out) {
  const Value* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return base::Errorf("%s: want a string, got %s", key, base::json::KindName(*v));
  out = v->get<std::string>();
  return {};
}

// An object member; absent and null read as an empty object.
base::Result<const Value*> ReadObject(const Value& obj, const char* key) {
  // A static empty object keeps the returned pointer valid, so callers can chain reads without
  // null checks.
  static const Value kEmpty = Value::object();
  const Value* v = Member(obj, key);
  if (!v) return &kEmpty;
  if (!v->is_object()) return base::Errorf("%s: want an object, got %s", key, base::json::KindName(*v));
  return v;
}

base::Result<Value> ParseObject(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v.ok()) return v.error();
  // The text "null" reads as an empty object, the same as an absent record.
  if (v->is_null()) return Value::object();
  if (!v->is_object()) return base::Errorf("want an object, got %s", base::json::KindName(*v));
  return std::move(*v);
}

// The name comes from error.name, then the top-level name. The message comes from
// error.data.message, then error.message, then the top-level message. For example,
// {"error":{"name":"APIError","data":{"message":"quota"}}} gives APIError and quota. All five
// reads run first, and the first failure in list order is returned.
base::Result<OpencodeSessionError> DecodeSessionError(const Value& props) {
  OpencodeSessionError out;
  auto err = ReadObject(props, "error");
  if (!err.ok()) return err.error();
  auto data = ReadObject(**err, "data");
  if (!data.ok()) return data.error();
  std::string err_name, err_msg, data_msg, top_name, top_msg;
  for (auto e : {ReadString(**err, "name", err_name), ReadString(**err, "message", err_msg),
                 ReadString(**data, "message", data_msg), ReadString(props, "name", top_name),
                 ReadString(props, "message", top_msg)})
    if (e) return e;
  out.Name = !err_name.empty() ? err_name : top_name;
  out.Message = !data_msg.empty() ? data_msg : !err_msg.empty() ? err_msg : top_msg;
  return out;
}

base::Result<OpencodeStatus> DecodeStatus(const Value& props) {
  auto st = ReadObject(props, "status");
  if (!st.ok()) return st.error();
  OpencodeStatus out;
  if (auto e = ReadString(**st, "type", out.Type)) return e;
  if (auto e = ReadString(**st, "message", out.Message)) return e;
  // Only an integer JSON number is accepted; a number such as 2.5 fails the whole status.
  if (const Value* a = Member(**st, "attempt")) {
    if (!a->is_number_integer()) return base::Errorf("attempt: want an integer, got %s", base::json::KindName(*a));
    out.Attempt = a->get<int64_t>();
  }
  return out;
}

base::Result<OpencodeDelta> DecodeDelta(const Value& props) {
  OpencodeDelta out;
  for (auto e : {ReadString(props, "field", out.Field), ReadString(props, "delta", out.Delta),
                 ReadString(props, "partID", out.PartID)})
    if (e) return e;
  return out;
}

// The input is kept as dumped JSON text whatever its type, so it can be passed on without another
// decode.
base::Result<OpencodeToolState> ToolStateOf(const Value& st) {
  if (!st.is_object()) return base::Errorf("want an object, got %s", base::json::KindName(st));
  OpencodeToolState out;
  for (auto e : {ReadString(st, "status", out.Status), ReadString(st, "output", out.Output),
                 ReadString(st, "error", out.Error)})
    if (e) return e;
  if (const Value* in = Member(st, "input")) out.Input = base::json::Dump(*in);
  return out;
}

// The part's own fields; its state is decoded apart, so that a bad state
// reads as a tool-state error rather than a bad part.
base::Result<OpencodePart> DecodePart(const Value& props) {
  auto p = ReadObject(props, "part");
  if (!p.ok()) return base::Errorf("message.part.updated wrapper: %w", p.error());
  OpencodePart out;
  for (auto e : {ReadString(**p, "type", out.Type), ReadString(**p, "text", out.Text),
                 ReadString(**p, "tool", out.Tool), ReadString(**p, "reason", out.Reason)})
    if (e) return base::Errorf("message.part.updated wrapper: %w", e);
  if (const Value* st = Member(**p, "state")) {
    auto state = ToolStateOf(*st);
    if (!state.ok()) return base::Errorf("tool state: %w", state.error());
    out.State = std::move(*state);
  }
  return out;
}

template <class R>
std::unique_ptr<R> Make(const std::string& task_id) {
  auto r = std::make_unique<R>();
  r->TaskID = task_id;
  return r;
}

RunEvent Lifecycle(const std::string& task_id, std::string_view phase, std::string detail = {}) {
  auto ev = Make<agentproto::RunLifecycle>(task_id);
  ev->Phase = std::string(phase);
  ev->Detail = std::move(detail);
  return ev;
}

RunEvent Finish(const std::string& task_id, std::string status, std::string summary) {
  auto ev = Make<agentproto::RunFinish>(task_id);
  ev->Status = std::move(status);
  ev->Summary = std::move(summary);
  return ev;
}

RunEvent ErrorEvent(const std::string& task_id, std::string message) {
  auto ev = Make<agentproto::RunError>(task_id);
  ev->Message = std::move(message);
  return ev;
}

// The caller must have checked part.State. The input is passed as raw JSON text, while the output
// is quoted as a JSON string.
RunEvent ToolCall(const std::string& task_id, const OpencodePart& part, std::string_view output,
                  std::string status) {
  auto ev = Make<agentproto::RunToolCall>(task_id);
  ev->Name = part.Tool;
  ev->Input.text = part.State->Input;
  ev->Output.text = QuotedJSON(output);
  ev->Status = std::move(status);
  return ev;
}

std::vector<RunEvent> One(RunEvent ev) {
  std::vector<RunEvent> out;
  out.push_back(std::move(ev));
  return out;
}

// A tool that is running maps to a working phase with a label, and a completed one maps to an "ok"
// call plus one summary per detected git activity. An error maps to a call carrying the error
// text, and any other status, such as "pending", is dropped.
std::vector<RunEvent> TranslateToolPart(const OpencodePart& part, const std::string& task_id) {
  std::vector<RunEvent> out;
  if (!part.State) {
    LogLine("opencode_serve_translator: tool part without state (dropping)");
    return out;
  }
  const std::string& status = part.State->Status;
  if (status == "running") {
    out.push_back(Lifecycle(task_id, agentproto::kPhaseWorking, ToolHumanLabel(part.Tool, part.State->Input)));
  } else if (status == "completed") {
    out.push_back(ToolCall(task_id, part, part.State->Output, "ok"));
    for (auto& act : DetectGitActivities(part.Tool, part.State->Input)) {
      auto ev = Make<agentproto::ActivitySummary>(task_id);
      ev->Kind = act.Kind;
      ev->Summary = act.Summary;
      out.push_back(std::move(ev));
    }
  } else if (status == "error") {
    out.push_back(ToolCall(task_id, part, part.State->Error, "error"));
  } else {
    LogLine(base::Sprintf("opencode_serve_translator: tool state status=%q (unknown, dropping)", status));
  }
  return out;
}

// "stop" ends the run with status ok, and "tool-calls" only idles. Every other reason ends the run
// with an error, and only unfamiliar reasons are logged. For example, "length" gives a stopped
// "Step failed" phase and a finish with status "error" and summary "length".
std::vector<RunEvent> TranslateStepFinish(const OpencodePart& part, const std::string& task_id) {
  std::vector<RunEvent> out;
  const std::string& reason = part.Reason;
  if (reason == "stop") {
    out.push_back(Lifecycle(task_id, agentproto::kPhaseIdle));
    out.push_back(Finish(task_id, "ok", ""));
    return out;
  }
  if (reason == "tool-calls") return One(Lifecycle(task_id, agentproto::kPhaseIdle, "Awaiting tool result"));
  if (reason != "error" && reason != "length" && reason != "unknown" && reason != "content-filter")
    LogLine(base::Sprintf("opencode_serve_translator: step-finish reason=%q (unknown, treating as terminal error)",
                          reason));
  out.push_back(Lifecycle(task_id, agentproto::kPhaseStopped, "Step failed"));
  out.push_back(Finish(task_id, "error", reason));
  return out;
}

}  // namespace octr
}  // namespace

// Hands out the current value and then increments it, so a task's first call gets 0 and its next
// gets 1; a task not seen before starts at 0.
int64_t IndexCounters::Next(const std::string& task_id) {
  std::lock_guard lock(mu_);
  int64_t& n = next_[task_id];
  return n++;
}

// Erasing the counter makes the task's next index 0 again.
void IndexCounters::Reset(const std::string& task_id) {
  std::lock_guard lock(mu_);
  next_.erase(task_id);
}

base::Result<OpencodeToolState> DecodeToolState(std::string_view raw_state) {
  auto v = base::json::Parse(raw_state);
  if (!v.ok()) return v.error();
  return octr::ToolStateOf(*v);
}

namespace {
namespace octr {

bool HasRecord(std::string_view type) {
  return type == "session.error" || type == "session.status" || type == "message.part.delta" ||
         type == "message.part.updated";
}

}  // namespace octr
}  // namespace

// session.idle becomes an idle status with attempt 0 without reading properties. Types without a
// record carry only their Type. Null properties read as an empty object, so every field stays
// empty.
base::Result<DecodedEvent> DecodeParsedEvent(std::string_view type, const base::json::Value& properties) {
  DecodedEvent ev;
  ev.Type = std::string(type);
  if (type == "session.idle") {
    ev.Status = OpencodeStatus{"idle", 0, ""};
    return ev;
  }
  if (!octr::HasRecord(type)) return ev;
  static const octr::Value kNone = octr::Value::object();
  if (!properties.is_object() && !properties.is_null())
    return base::Errorf("%s wrapper: want an object, got %s", type, base::json::KindName(properties));
  const octr::Value& props = properties.is_object() ? properties : kNone;
  if (type == "session.error") {
    auto err = octr::DecodeSessionError(props);
    if (!err.ok()) return base::Errorf("session.error wrapper: %w", err.error());
    ev.SessionError = std::move(*err);
  } else if (type == "session.status") {
    auto st = octr::DecodeStatus(props);
    if (!st.ok()) return base::Errorf("session.status wrapper: %w", st.error());
    ev.Status = std::move(*st);
  } else if (type == "message.part.delta") {
    auto d = octr::DecodeDelta(props);
    if (!d.ok()) return base::Errorf("message.part.delta wrapper: %w", d.error());
    ev.Delta = std::move(*d);
  } else {
    auto p = octr::DecodePart(props);
    if (!p.ok()) return p.error();
    ev.Part = std::move(*p);
  }
  return ev;
}

base::Result<DecodedEvent> DecodeOpencodeEvent(std::string_view type, std::string_view properties) {
  // Types without a record skip parsing, so their properties text may be anything.
  if (!octr::HasRecord(type)) return DecodeParsedEvent(type, octr::Value());
  auto props = octr::ParseObject(properties);
  if (!props.ok()) return base::Errorf("%s wrapper: %w", type, props.error());
  return DecodeParsedEvent(type, *props);
}

namespace {
namespace octr {

std::vector<RunEvent> TranslateOrLog(std::string_view type, base::Result<DecodedEvent> ev,
                                     const std::string& task_id, IndexCounters& counters) {
  if (!ev.ok()) {
    LogLine(base::Sprintf("opencode_serve_translator: decode %q failed: %v (dropping event)", type, ev.error()));
    return {};
  }
  // A delta's text moves into its run event rather than being copied: the
  // streamed reply is most of what the stream carries.
  if (ev->Delta) return TranslatePartDelta(std::move(*ev->Delta), task_id, counters);
  return TranslateDecodedEvent(*ev, task_id, counters);
}

}  // namespace octr
}  // namespace

std::vector<RunEvent> TranslateEvent(std::string_view type, std::string_view properties, const std::string& task_id,
                                     IndexCounters& counters) {
  // Empty properties text yields no events, even for session.idle.
  if (properties.empty()) return {};
  return octr::TranslateOrLog(type, DecodeOpencodeEvent(type, properties), task_id, counters);
}

std::vector<RunEvent> TranslateParsedEvent(std::string_view type, const base::json::Value& properties,
                                           const std::string& task_id, IndexCounters& counters) {
  if (properties.is_null()) return {};
  return octr::TranslateOrLog(type, DecodeParsedEvent(type, properties), task_id, counters);
}

// A type with no record other than session.idle falls through to a working phase whose detail is
// the type name. A record type whose record is missing yields nothing.
std::vector<RunEvent> TranslateDecodedEvent(const DecodedEvent& ev, const std::string& task_id,
                                            IndexCounters& counters) {
  if (ev.Type == "session.idle" || ev.Type == "session.status")
    return ev.Status ? TranslateStatus(*ev.Status, task_id) : std::vector<RunEvent>{};
  if (ev.Type == "session.error")
    return ev.SessionError ? TranslateSessionError(*ev.SessionError, task_id) : std::vector<RunEvent>{};
  if (ev.Type == "message.part.delta")
    return ev.Delta ? TranslatePartDelta(*ev.Delta, task_id, counters) : std::vector<RunEvent>{};
  if (ev.Type == "message.part.updated")
    return ev.Part ? TranslatePartUpdated(*ev.Part, task_id) : std::vector<RunEvent>{};
  LogLine(base::Sprintf(
      "opencode_serve_translator: envelope type=%q (no specific rule, emitting default PhaseWorking)", ev.Type));
  return octr::One(octr::Lifecycle(task_id, agentproto::kPhaseWorking, ev.Type));
}

// "busy" yields nothing. A retry with attempt 0 or below counts as attempt 1. Attempt 4 gives
// "Retrying (attempt 4)", while attempt 5, or a usage-limit message, gives only an error event
// reading "... (gave up after 5 attempts)".
std::vector<RunEvent> TranslateStatus(const OpencodeStatus& status, const std::string& task_id) {
  if (status.Type == "busy") return {};
  if (status.Type == "idle") return octr::One(octr::Lifecycle(task_id, agentproto::kPhaseIdle, "Process idle"));
  if (status.Type == "retry") {
    const int64_t attempt = status.Attempt <= 0 ? 1 : status.Attempt;
    if (UsageLimitText(status.Message) || attempt >= octr::kGiveUpAttempt) {
      std::string why(base::TrimSpace(status.Message));
      if (why.empty()) why = "the model call kept failing";
      return octr::One(octr::ErrorEvent(task_id, base::Sprintf("%s (gave up after %d attempts)", why, attempt)));
    }
    return octr::One(octr::Lifecycle(task_id, agentproto::kPhaseWorking, base::Sprintf("Retrying (attempt %d)", attempt)));
  }
  LogLine(base::Sprintf("opencode_serve_translator: session.status type=%q (unknown substatus, dropping)",
                        status.Type));
  return {};
}

// For example, "APIError" and "quota" give "APIError: quota". A name alone gives just the name,
// since the text already contains it, and both empty give "opencode session error".
std::string SessionErrorText(const OpencodeSessionError& err) {
  std::string text = !err.Message.empty() ? err.Message : err.Name;
  if (text.empty()) text = "opencode session error";
  if (!err.Name.empty() && text.find(err.Name) == std::string::npos) text = err.Name + ": " + text;
  return text;
}

std::vector<RunEvent> TranslateSessionError(const OpencodeSessionError& err, const std::string& task_id) {
  return octr::One(octr::ErrorEvent(task_id, SessionErrorText(err)));
}

// The delta's strings are moved out. Text and reasoning share one counter per task, so indices
// interleave, for example token 0, then reasoning 1, then token 2; only tokens carry the part id.
std::vector<RunEvent> TranslatePartDelta(OpencodeDelta delta, const std::string& task_id, IndexCounters& counters) {
  if (delta.Field == "text") {
    auto ev = octr::Make<agentproto::RunToken>(task_id);
    ev->Delta = std::move(delta.Delta);
    ev->Index = counters.Next(task_id);
    ev->PartID = std::move(delta.PartID);
    return octr::One(std::move(ev));
  }
  if (delta.Field == "reasoning") {
    auto ev = octr::Make<agentproto::RunReasoning>(task_id);
    ev->Text = std::move(delta.Delta);
    ev->Index = counters.Next(task_id);
    return octr::One(std::move(ev));
  }
  LogLine(base::Sprintf("opencode_serve_translator: delta field=%q (no translation rule, dropping)", delta.Field));
  return {};
}

std::vector<RunEvent> TranslatePartUpdated(const OpencodePart& part, const std::string& task_id) {
  // A text part's own text is not carried: the reply arrives only through
  // the "text" deltas.
  if (part.Type == "text") return octr::One(octr::Lifecycle(task_id, agentproto::kPhaseOutput));
  if (part.Type == "reasoning") return octr::One(octr::Lifecycle(task_id, agentproto::kPhaseThinking));
  if (part.Type == "step-start") return octr::One(octr::Lifecycle(task_id, agentproto::kPhaseWorking, "Starting step"));
  if (part.Type == "tool") return octr::TranslateToolPart(part, task_id);
  if (part.Type == "step-finish") return octr::TranslateStepFinish(part, task_id);
  LogLine(base::Sprintf("opencode_serve_translator: part type=%q (no translation rule, dropping part)", part.Type));
  return {};
}

// Properties that fail to parse are ignored silently, so capture never blocks the event stream.
void CaptureFileWritePreImage(EditedFilesTracker* tracker, std::string_view properties) {
  if (!tracker || properties.empty()) return;
  auto props = octr::ParseObject(properties);
  if (!props.ok()) return;
  CaptureParsedFileWritePreImage(tracker, *props);
}

void CaptureParsedFileWritePreImage(EditedFilesTracker* tracker, const base::json::Value& properties) {
  if (!tracker || !properties.is_object()) return;
  const octr::Value* part_member = octr::Member(properties, "part");
  // Only a tool part can announce a write; most events have no part.
  if (!part_member || !part_member->is_object() || base::json::StringMember(*part_member, "type") != "tool") return;
  auto part = octr::DecodePart(properties);
  if (!part.ok() || part->Type != "tool" || !part->State) return;
  // Only a pending or running tool is captured, while the file still holds its contents from
  // before the tool ran.
  if (part->State->Status != "pending" && part->State->Status != "running") return;
  tracker->CaptureBefore(part->Tool, part->State->Input);
}

}  // namespace runtimes
