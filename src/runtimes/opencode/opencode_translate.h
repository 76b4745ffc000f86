// Turns one event of OpenCode's serve event stream into the daemon's run
// events. Translation is a pure function of the event, apart from the
// per-run counter that numbers streamed text and reasoning pieces.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "runtimes/runtime.h"

namespace runtimes {

class EditedFilesTracker;

// One event as the stream carries it: {"type": ..., "properties": {...}}.
struct OpencodeEventEnvelope {
  std::string Type;
  std::string Properties;  // raw JSON; empty when absent
};

// The object under a tool part's "state".
struct OpencodeToolState {
  std::string Status;
  std::string Input;  // raw JSON, empty when absent
  std::string Output;
  std::string Error;
};

// The "part" of a "message.part.updated" event.
struct OpencodePart {
  std::string Type;
  std::string Text;
  std::string Tool;
  std::optional<OpencodeToolState> State;  // absent when the part has none
  std::string Reason;
};

// A "message.part.delta" event.
struct OpencodeDelta {
  std::string Field;
  std::string Delta;
  std::string PartID;
};

// The "status" of a "session.status" event ("session.idle" reads as type
// "idle").
struct OpencodeStatus {
  std::string Type;
  int64_t Attempt = 0;
  std::string Message;
};

struct OpencodeSessionError {
  std::string Name;
  std::string Message;
};

// The decoder's result: the event type and at most one record.
struct DecodedEvent {
  std::string Type;
  std::optional<OpencodePart> Part;
  std::optional<OpencodeDelta> Delta;
  std::optional<OpencodeStatus> Status;
  std::optional<OpencodeSessionError> SessionError;
};

// Numbers the text and reasoning pieces of each run: one sequence per task
// id, shared by both kinds, 0, 1, 2, ... in arrival order.
class IndexCounters {
 public:
  int64_t Next(const std::string& task_id);
  // Forgets the task: its next piece is numbered 0 again.
  void Reset(const std::string& task_id);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> next_;
};

// The run events of one event, stamped with task_id; possibly none. Never
// fails: undecodable or unknown events are logged and dropped.
std::vector<RunEvent> TranslateEvent(std::string_view type, std::string_view properties, const std::string& task_id,
                                     IndexCounters& counters);

// Reads the properties into the record the event type calls for.
base::Result<DecodedEvent> DecodeOpencodeEvent(std::string_view type, std::string_view properties);
base::Result<OpencodeToolState> DecodeToolState(std::string_view raw_state);
std::vector<RunEvent> TranslateDecodedEvent(const DecodedEvent& ev, const std::string& task_id,
                                            IndexCounters& counters);
std::vector<RunEvent> TranslateStatus(const OpencodeStatus& status, const std::string& task_id);
std::vector<RunEvent> TranslatePartDelta(OpencodeDelta delta, const std::string& task_id, IndexCounters& counters);
std::vector<RunEvent> TranslatePartUpdated(const OpencodePart& part, const std::string& task_id);

// The same three from properties already parsed, for the event stream's
// consumer, which parses each line once: properties that are not an object
// read as none (null) or fail to decode (anything else).
base::Result<DecodedEvent> DecodeParsedEvent(std::string_view type, const base::json::Value& properties);
std::vector<RunEvent> TranslateParsedEvent(std::string_view type, const base::json::Value& properties,
                                           const std::string& task_id, IndexCounters& counters);
void CaptureParsedFileWritePreImage(EditedFilesTracker* tracker, const base::json::Value& properties);

// One RunError whose message is SessionErrorText(err).
std::vector<RunEvent> TranslateSessionError(const OpencodeSessionError& err, const std::string& task_id);
// The message, else the name, else "opencode session error"; prefixed with
// "Name: " when the name is set and the text does not already hold it.
std::string SessionErrorText(const OpencodeSessionError& err);

// Before a file-writing tool runs ("pending" or "running" tool part), keeps
// the target file's content in the tracker; every other event is ignored.
void CaptureFileWritePreImage(EditedFilesTracker* tracker, std::string_view properties);

}  // namespace runtimes
