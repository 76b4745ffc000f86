// The translation of OpenCode's serve events into run events: one table
// over the mapping rows and their edge cases, then the pieces with state
// (the index counters, the pre-image capture).
#include "runtimes/opencode/opencode_translate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "agentproto/run.h"
#include "base/json.h"
#include "runtimes/edited_files.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

// One run event as a short line: the frame type, then the fields the
// mapping sets, so a row of the table reads like the mapping.
std::string Brief(const agentproto::Typed& ev) {
  // The event goes through EncodeJSON and back through Parse, and its fields are listed in the
  // parsed order; taskId (checked by Briefs), empty strings, empty arrays and the token and time
  // counters are skipped, so for example a RunToolCall reads as run.tool_call name=bash
  // input={"command":"ls"} output="ok" status=ok.
  base::json::Writer w;
  ev.EncodeJSON(w);
  auto v = base::json::Parse(w.str());
  std::string out = ev.Type();
  if (!v.ok()) return out + " (undecodable)";
  for (auto& [k, val] : v->items()) {
    if (k == "taskId") continue;
    if (val.is_string() && val.get<std::string>().empty()) continue;
    if (val.is_array() && val.empty()) continue;
    if (k == "tokensIn" || k == "tokensOut" || k == "createdAt") continue;
    // input and output are dumped as JSON even when they are strings, so output="ok" keeps its
    // quotes while a null output reads output=null.
    const bool raw = k == "input" || k == "output" || !val.is_string();
    out += " " + k + "=" + (raw ? base::json::Dump(val) : val.get<std::string>());
  }
  return out;
}

// Besides making the brief lines, checks that every event carries taskId equal to task, "t1" by
// default as each call here passes.
std::vector<std::string> Briefs(const std::vector<RunEvent>& evs, const std::string& task = "t1") {
  std::vector<std::string> out;
  for (auto& e : evs) {
    base::json::Writer w;
    e->EncodeJSON(w);
    auto v = base::json::Parse(w.str());
    EXPECT_TRUE(v.ok() && (*v)["taskId"] == task) << w.str();
    out.push_back(Brief(*e));
  }
  return out;
}

// An empty props text stands for an event without properties; an empty want means the event must
// give no run events.
struct Row {
  std::string name;
  std::string type;
  std::string props;
  std::vector<std::string> want;
  std::string log;  // a line the translation must log, when set
};

TEST(OpencodeTranslate, MappingTable) {
  // Among the retry rows: attempt 0 reads as attempt 1, attempt 5 gives up with the message
  // trimmed, a rate-limit message gives up already at attempt 2, and a missing message falls back
  // to a fixed phrase.
  const std::vector<Row> rows = {
      {"empty properties", "session.idle", "", {}},
      {"empty properties of an unknown type", "permission.asked", "", {}},
      {"idle", "session.idle", "{}", {"run.lifecycle phase=idle detail=Process idle"}},
      {"busy", "session.status", R"({"status":{"type":"busy"}})", {}},
      {"status idle", "session.status", R"({"status":{"type":"idle"}})",
       {"run.lifecycle phase=idle detail=Process idle"}},
      {"retry attempt 0 reads 1", "session.status", R"({"status":{"type":"retry","attempt":0,"message":"x"}})",
       {"run.lifecycle phase=working detail=Retrying (attempt 1)"}},
      {"retry attempt 4", "session.status", R"({"status":{"type":"retry","attempt":4,"message":"Overloaded"}})",
       {"run.lifecycle phase=working detail=Retrying (attempt 4)"}},
      {"retry attempt 5 gives up", "session.status",
       R"({"status":{"type":"retry","attempt":5,"message":"  Overloaded "}})",
       {"run.error message=Overloaded (gave up after 5 attempts)"}},
      {"rate limit gives up at once", "session.status",
       R"({"status":{"type":"retry","attempt":2,"message":"Hit Rate Limit"}})",
       {"run.error message=Hit Rate Limit (gave up after 2 attempts)"}},
      {"empty message given up", "session.status", R"({"status":{"type":"retry","attempt":7}})",
       {"run.error message=the model call kept failing (gave up after 7 attempts)"}},
      {"unknown substatus", "session.status", R"({"status":{"type":"compacting"}})", {},
       R"(opencode_serve_translator: session.status type="compacting" (unknown substatus, dropping))"},
      {"session error, top-level message", "session.error", R"({"message":"boom"})",
       {"run.error message=boom"}},
      {"session error, name and data message", "session.error",
       R"({"error":{"name":"ProviderAuthError","data":{"message":"bad key"}}})",
       {"run.error message=ProviderAuthError: bad key"}},
      {"session error, message holds the name", "session.error",
       R"({"error":{"name":"APIError","message":"APIError boom"}})", {"run.error message=APIError boom"}},
      {"session error, name alone", "session.error", R"({"name":"Oops"})", {"run.error message=Oops"}},
      {"session error, nothing", "session.error", R"({"error":{}})",
       {"run.error message=opencode session error"}},
      {"text delta", "message.part.delta", R"({"field":"text","delta":"Hi","partID":"p1"})",
       {"run.token delta=Hi index=0 partId=p1"}},
      {"reasoning delta", "message.part.delta", R"({"field":"reasoning","delta":"hmm"})",
       {"run.reasoning text=hmm index=0"}},
      {"other delta field", "message.part.delta", R"({"field":"input","delta":"x"})", {},
       R"(opencode_serve_translator: delta field="input" (no translation rule, dropping))"},
      {"text part", "message.part.updated", R"({"part":{"type":"text","text":"not carried"}})",
       {"run.lifecycle phase=output"}},
      {"reasoning part", "message.part.updated", R"({"part":{"type":"reasoning"}})",
       {"run.lifecycle phase=thinking"}},
      {"step start", "message.part.updated", R"({"part":{"type":"step-start"}})",
       {"run.lifecycle phase=working detail=Starting step"}},
      {"tool running", "message.part.updated",
       R"({"part":{"type":"tool","tool":"read","state":{"status":"running","input":{"filePath":"/p/index.ts"}}}})",
       {"run.lifecycle phase=working detail=Reading index.ts"}},
      {"tool completed with a quote in its output", "message.part.updated",
       R"({"part":{"type":"tool","tool":"bash","state":{"status":"completed","input":{"command":"ls"},"output":"say \"hi\""}}})",
       {R"(run.tool_call name=bash input={"command":"ls"} output="say \"hi\"" status=ok)"}},
      {"tool completed, empty output is null", "message.part.updated",
       R"({"part":{"type":"tool","tool":"bash","state":{"status":"completed","input":{"command":"true"},"output":""}}})",
       {R"(run.tool_call name=bash input={"command":"true"} output=null status=ok)"}},
      {"git commit: tool call, then activity", "message.part.updated",
       R"({"part":{"type":"tool","tool":"bash","state":{"status":"completed","input":{"command":"git commit -m \"fix it\""},"output":"ok"}}})",
       {R"(run.tool_call name=bash input={"command":"git commit -m \"fix it\""} output="ok" status=ok)",
        "activity.summary kind=git_commit summary=Committed fix it"}},
      {"tool error", "message.part.updated",
       R"({"part":{"type":"tool","tool":"edit","state":{"status":"error","input":{},"error":"no such file"}}})",
       {R"(run.tool_call name=edit input={} output="no such file" status=error)"}},
      {"tool pending", "message.part.updated",
       R"({"part":{"type":"tool","tool":"edit","state":{"status":"pending","input":{}}}})", {},
       R"(opencode_serve_translator: tool state status="pending" (unknown, dropping))"},
      {"tool without state", "message.part.updated", R"({"part":{"type":"tool","tool":"edit"}})", {},
       "opencode_serve_translator: tool part without state (dropping)"},
      {"step finish stop", "message.part.updated", R"({"part":{"type":"step-finish","reason":"stop"}})",
       {"run.lifecycle phase=idle", "run.finish status=ok"}},
      {"step finish tool-calls", "message.part.updated",
       R"({"part":{"type":"step-finish","reason":"tool-calls"}})",
       {"run.lifecycle phase=idle detail=Awaiting tool result"}},
      {"step finish length", "message.part.updated", R"({"part":{"type":"step-finish","reason":"length"}})",
       {"run.lifecycle phase=stopped detail=Step failed", "run.finish summary=length status=error"}},
      {"step finish unknown reason", "message.part.updated",
       R"({"part":{"type":"step-finish","reason":"max-tokens"}})",
       {"run.lifecycle phase=stopped detail=Step failed", "run.finish summary=max-tokens status=error"},
       R"(opencode_serve_translator: step-finish reason="max-tokens" (unknown, treating as terminal error))"},
      {"other part type", "message.part.updated", R"({"part":{"type":"snapshot"}})", {},
       R"(opencode_serve_translator: part type="snapshot" (no translation rule, dropping part))"},
      {"permission asked", "permission.asked", R"({"id":"per_1","sessionID":"ses_1"})",
       {"run.lifecycle phase=working detail=permission.asked"},
       R"(opencode_serve_translator: envelope type="permission.asked" (no specific rule, emitting default PhaseWorking))"},
      {"undecodable status", "session.status", R"({"status":"busy"})", {},
       R"(opencode_serve_translator: decode "session.status" failed: session.status wrapper:)"},
      {"undecodable tool state", "message.part.updated", R"({"part":{"type":"tool","state":[1]}})", {},
       R"(opencode_serve_translator: decode "message.part.updated" failed: tool state:)"},
      {"properties not JSON", "message.part.delta", "{nope", {},
       R"(opencode_serve_translator: decode "message.part.delta" failed: message.part.delta wrapper:)"},
  };
  // Each row gets its own LogCapture and IndexCounters, so deltas always show index=0 and one
  // row's logs never satisfy another's.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture logs;
    IndexCounters counters;
    EXPECT_EQ(Briefs(TranslateEvent(row.type, row.props, "t1", counters)), row.want);
    if (!row.log.empty()) {
      // The log records carry the line as a JSON string.
      std::string quoted = base::json::Dump(base::json::Value(row.log));
      EXPECT_TRUE(logs.Contains(quoted.substr(1, quoted.size() - 2))) << logs.Joined();
    }
  }
}

TEST(OpencodeTranslate, TextAndReasoningShareOneSequencePerTask) {
  IndexCounters counters;
  // Gives the Index of whichever event came back; the reference dynamic_cast throws if the event
  // is neither a token nor a reasoning event, which fails the test.
  auto delta = [&](const std::string& task, const std::string& field) {
    auto evs = TranslateEvent("message.part.delta", R"({"field":")" + field + R"(","delta":"x"})", task, counters);
    EXPECT_EQ(evs.size(), 1u);
    if (auto* t = dynamic_cast<agentproto::RunToken*>(evs[0].get())) return t->Index;
    return dynamic_cast<agentproto::RunReasoning&>(*evs[0]).Index;
  };
  std::vector<int64_t> got;
  for (const char* f : {"text", "reasoning", "text", "reasoning", "text"}) got.push_back(delta("a", f));
  // Text and reasoning deltas draw from one sequence: five mixed deltas of task "a" get 0 to 4.
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(delta("b", "text"), 0);  // another task numbers on its own
  // Reset clears only task "a": its next delta restarts at 0 while "b" goes on at 1.
  counters.Reset("a");
  EXPECT_EQ(delta("a", "reasoning"), 0);
  EXPECT_EQ(delta("b", "text"), 1);
}

TEST(OpencodeTranslate, PreImageIsCapturedOnceBeforeTheWrite) {
  TempDir dir;
  const std::string file = dir.path() + "/a.txt";
  std::ofstream(file) << "before";
  // Tracks edits of files under dir.
  auto tracker = std::make_shared<EditedFilesTracker>(dir.path());
  auto part = [&](const std::string& status) {
    return R"({"part":{"type":"tool","tool":"write","state":{"status":")" + status +
           R"(","input":{"filePath":")" + file + R"("}}}})";
  };
  IndexCounters counters;
  // A pending tool part gives no run events, yet the capture below still reads the file at that
  // moment.
  EXPECT_TRUE(TranslateEvent("message.part.updated", part("pending"), "t1", counters).empty());
  // Captures "before" as the file's content before any write.
  CaptureFileWritePreImage(tracker.get(), part("pending"));
  std::ofstream(file) << "midway";
  // A second capture of the same file keeps "before", not "midway".
  CaptureFileWritePreImage(tracker.get(), part("running"));  // the first image stays
  CaptureFileWritePreImage(nullptr, part("pending"));        // no tracker: nothing
  std::ofstream(file) << "after";
  agentproto::RunToolCall call;
  call.Name = "write";
  call.Status = "ok";
  call.Input.text = R"({"filePath":")" + file + R"("})";
  // Recording the completed call pairs the first captured image with the file's current content,
  // "after".
  tracker->Record(&call);
  auto snap = tracker->Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].BeforeContent, "before");
  EXPECT_EQ(snap[0].AfterContent, "after");
}

// The run events one captured OpenCode 1.19.5 turn gives, read as the
// event consumer reads it: the events of the turn's session, in order,
// until the first finish or error. OpenCode's bookkeeping events
// (session.updated, message.updated, session.diff, ...) fall to the
// default rule, a "working" notice named after the event, and are left
// out here; part ids, which OpenCode makes up, are left out too.
// With a tracker, pre-images are captured and tool calls recorded as the
// consumer does; before_each sees every event of the turn first.
std::vector<std::string> TranslateCapturedTurn(
    const std::string& fixture, const std::string& project = "@PROJECT@", EditedFilesTracker* tracker = nullptr,
    const std::function<void(const std::string& raw)>& before_each = nullptr) {
  // Counters are shared over the whole turn, so token indexes run on across steps as the bash turn
  // shows.
  IndexCounters counters;
  std::vector<std::string> out;
  for (const auto& line : FixtureLines("opencode/" + fixture, project)) {
    auto v = base::json::Parse(line);
    if (!v.ok()) {
      // An unreadable fixture line fails the test but does not stop the rest of the turn.
      ADD_FAILURE() << line;
      continue;
    }
    const std::string type = (*v)["type"];
    const auto& props = (*v)["properties"];
    // Keeps only lines whose properties are an object with a non-empty sessionID.
    if (!props.is_object() || base::json::StringMember(props, "sessionID").empty()) continue;
    const std::string raw = base::json::Dump(props);
    // before_each runs before the capture, so a file it writes on this line is what the capture
    // would see.
    if (before_each) before_each(raw);
    CaptureFileWritePreImage(tracker, raw);
    bool ended = false;
    for (auto& ev : TranslateEvent(type, raw, "t1", counters)) {
      // Tool calls are recorded only when a tracker is given.
      if (auto* call = dynamic_cast<agentproto::RunToolCall*>(ev.get()); call && tracker) tracker->Record(call);
      // Ending is checked over all events of a line, so the events after a finish on that same
      // line still appear.
      ended = ended || dynamic_cast<agentproto::RunFinish*>(ev.get()) || dynamic_cast<agentproto::RunError*>(ev.get());
      // Part ids are removed through this regex because OpenCode makes them up and they would
      // differ between captures.
      std::string brief = std::regex_replace(Brief(*ev), std::regex(" partId=prt_[A-Za-z0-9]+"), "");
      // A working notice whose detail equals the envelope type is the default rule's output and is
      // left out.
      if (brief != "run.lifecycle phase=working detail=" + type) out.push_back(brief);
    }
    if (ended) break;
  }
  return out;
}

TEST(OpencodeTranslate, CapturedTurnsOfTheRealProgram) {
  struct Turn {
    std::string fixture;
    std::vector<std::string> want;
  };
  const std::vector<Turn> turns = {
      // The user's own prompt comes back as a text part first; the reply
      // text arrives only as deltas.
      {"text",
       {"run.lifecycle phase=output", "run.lifecycle phase=working detail=Starting step",
        "run.lifecycle phase=output", "run.token delta=Hello from the  index=0", "run.token delta=capture server. index=1",
        "run.lifecycle phase=output", "run.lifecycle phase=idle", "run.finish status=ok"}},
      // A tool step ends with "tool-calls" and the turn goes on; the commit
      // gives the tool call, then the activity; the numbering of the text
      // runs on across the steps.
      {"bash",
       {"run.lifecycle phase=output", "run.lifecycle phase=working detail=Starting step",
        "run.lifecycle phase=output", "run.token delta=Writing the file. index=0", "run.lifecycle phase=output",
        "run.lifecycle phase=working detail=Running command git",
        "run.lifecycle phase=working detail=Running command git",
        R"x(run.tool_call name=bash input={"command":"git commit --allow-empty -q -m \"first\"","description":"Make a commit"} output="(no output)" status=ok)x",
        "activity.summary kind=git_commit summary=Committed first",
        "run.lifecycle phase=idle detail=Awaiting tool result", "run.lifecycle phase=working detail=Starting step",
        "run.lifecycle phase=output", "run.token delta=Commi index=1", "run.token delta=tted. index=2",
        "run.lifecycle phase=output", "run.lifecycle phase=idle", "run.finish status=ok"}},
      // OpenCode's own retries of an overloaded model read as notices.
      {"retry",
       {"run.lifecycle phase=output", "run.lifecycle phase=working detail=Retrying (attempt 1)",
        "run.lifecycle phase=working detail=Retrying (attempt 2)", "run.lifecycle phase=working detail=Starting step",
        "run.lifecycle phase=output", "run.token delta=Hello a index=0", "run.token delta=t last. index=1",
        "run.lifecycle phase=output", "run.lifecycle phase=idle", "run.finish status=ok"}},
      // A model error OpenCode does not retry: the error's name and its
      // data's message.
      {"api_error",
       {"run.lifecycle phase=output", "run.error message=APIError: capture: unsupported parameter"}},
  };
  for (const auto& turn : turns) {
    SCOPED_TRACE(turn.fixture);
    // Each fixture is read with the default "@PROJECT@" and no tracker, so only the event mapping
    // is compared.
    EXPECT_EQ(TranslateCapturedTurn(turn.fixture), turn.want);
  }
}

// OpenCode 1.19.5 announces a write with an empty input ("pending") and
// names the file only once it runs; the file's content from before the
// write is still what the run's record keeps.
TEST(OpencodeTranslate, CapturedWriteKeepsTheFileFromBeforeIt) {
  TempDir dir;
  std::ofstream(dir.path() + "/notes.txt") << "old notes\n";
  auto tracker = std::make_shared<EditedFilesTracker>(dir.path());
  // OpenCode writes the file between its "running" and "completed"
  // updates; here that happens when the completed part comes.
  auto write_when_completed = [&](const std::string& raw) {
    // The file changes only when a completed part arrives; the pre-image then has to come from an
    // earlier line of the turn, since capture keeps the first image.
    if (raw.find(R"("status":"completed")") != std::string::npos) std::ofstream(dir.path() + "/notes.txt") << "new notes\n";
  };
  // dir.path() goes in as the project, so the captured write names notes.txt in the temp
  // directory.
  auto events = TranslateCapturedTurn("write", dir.path(), tracker.get(), write_when_completed);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "run.finish status=ok");
  auto snap = tracker->Snapshot();
  // One entry: the running and completed updates name the same file, and only the first image is
  // kept.
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].BeforeContent, "old notes\n");
  EXPECT_EQ(snap[0].AfterContent, "new notes\n");
}

}  // namespace
}  // namespace runtimes
