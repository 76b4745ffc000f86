// The routine tools against a local test host with a fixed clock and a
// fixed zone for this computer: arguments to the validation text, the
// invalid-body text or the request; the stored zone an update keeps; and
// the summary and time-zone note added to the host's answer.
#include <gtest/gtest.h>

#include "base/json_encode.h"
#include "chatbridge/routine_schedule.h"
#include "chatbridge/routine_tools.h"
#include "chatbridge/tool_test_util.h"

namespace chatbridge {
namespace {

using base::json::Value;
using testing::Canon;
using testing::J;
using testing::kOtherChannel;
using testing::kOwnChannel;
using testhost::Response;

// 05:17:45 in Berlin (summer time), 10:17:45 in Bangkok.
const char* const kNow = "2026-04-01T03:17:45Z";

// Fixture for the routine tools. The routine clock always returns kNow, while the computer zone
// and the host's POST and PATCH answers are read from computer_ and answer_ at call time, so each
// table case can set them just before calling a tool.
class RoutineTools : public testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    // The parse result is dereferenced, so kNow must be valid RFC 3339. At 03:17:45Z it is
    // 05:17:45 in Berlin, so a daily 06:00 next fires at 2026-04-01T06:00:00+02:00. It is 10:17:45
    // in Bangkok, where 06:00 has passed, so the next fire is 2026-04-02T06:00:00+07:00. In UTC it
    // is 2026-04-01T06:00:00Z.
    SetRoutineClock([] { return *base::ParseRFC3339(kNow); });
    // Captures this rather than the value, so a case that sets computer_ to an empty string makes
    // this computer report no zone, and the tools fall back to UTC.
    SetComputerZone([this] { return computer_; });
    // POST and PATCH both return answer_ as it is when the request arrives, which is how the
    // summary test gives each case its own host answer.
    host_->Route("POST", "/api/chat/*", [this](const testhost::Request&) { return Response::Json(200, answer_); });
    host_->Route("PATCH", "/api/chat/*", [this](const testhost::Request&) { return Response::Json(200, answer_); });
    host_->Route("GET", "/api/chat/*", [](const testhost::Request&) { return Response::Json(200, {{"ok", true}}); });
    host_->Route("DELETE", "/api/chat/*", [](const testhost::Request&) { return Response::Text(204, ""); });
    // The routine r-bkk keeps its rule in Bangkok's zone; others have none.
    host_->Route("GET", "/api/chat/tasks/{id}", [](const testhost::Request& r) {
      // Any id other than r-bkk gets 404. The r-2 cases show this is taken as no stored zone: r-2
      // falls back to this computer's zone, then to UTC.
      if (r.params.at("id") != "r-bkk") return Response::Json(404, {{"error", "not_found"}});
      return Response::Json(
          200, {{"task", {{"id", "r-bkk"}, {"recurrenceRule", R"({"type":"every_n_days","n":1,"tz":"Asia/Bangkok"})"}}}});
    });
  }
  // Clears both hooks set in SetUp, so the fixed clock and zone do not carry into later tests.
  void TearDown() override {
    SetRoutineClock(nullptr);
    SetComputerZone(nullptr);
  }

  // The routine calls the host received, without the stored-zone look-ups.
  std::vector<testhost::Request> RoutineCalls() const {
    // The prefix test (rfind at position 0) drops the stored-zone look-ups. Without it, an update
    // with a schedule would count both the GET and the PATCH, and LastRoutineRequest could return
    // the look-up.
    std::vector<testhost::Request> out;
    for (auto& r : host_->Requests())
      if (r.path.rfind("/api/chat/tasks/", 0) != 0) out.push_back(r);
    return out;
  }
  size_t RoutineRequests() const { return RoutineCalls().size(); }
  // Calls back(), so use it only after the count has been shown to grow; on an empty list it has
  // no element to return.
  testhost::Request LastRoutineRequest() const { return RoutineCalls().back(); }

  // An empty string means this computer reports no zone.
  std::string computer_ = "Europe/Berlin";
  testhost::Json answer_ = {{"ok", true}};
};

// Create and list calls that name channel "general" target this path, so the tools resolve that
// name to kOwnChannel before building the target.
const std::string kRoutines = "/api/chat/channels/" + kOwnChannel + "/routines";
const std::string kDaily = R"("schedule":{"every":"day","at":"06:00"})";
// The body fragment that a daily 06:00 schedule yields in Berlin at kNow. It is 05:17:45 there, so
// the next fire is today.
const std::string kBerlinDaily =
    R"("recurrence":{"type":"every_n_days","n":1,"tz":"Europe/Berlin"},"nextFireAt":"2026-04-01T06:00:00+02:00",)"
    R"("timezone":"Europe/Berlin")";

TEST_F(RoutineTools, ArgumentsBecomeTheRequestOrTheReason) {
  // A case expects one outcome: a validation text (message "invalid params"), else a body text
  // ("invalid body"), else a request with method, target and an optional body. want_invalid is
  // checked first.
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    std::string thread;            // the run's thread
    std::string computer;          // this computer's zone
    std::string want_invalid;      // the validation text, or
    std::string want_body_error;   // the invalid-body text, or
    std::string want_method;       // the request
    std::string want_target;
    std::string want_body;         // empty: not checked
  };
  const std::string berlin = "Europe/Berlin";
  const std::string create = R"({"channel":"general","title":"Digest",)";
  const std::string thread_message =
      R"(deliver {"to":"thread"} needs a thread name or id: this request was not asked in a thread)";
  const std::string local_message =
      R"(timezone "Local" is not an IANA zone name (e.g. "Asia/Bangkok", "Europe/London"))";
  // The cases show these rules. From a thread, a new routine delivers back there, but an update
  // adds no thread. deliver "DM" as a string becomes {"to":"dm"}. Channel names are trimmed, "to"
  // is lowercased and "#" is stripped; a channel resolves to an id when the run can resolve it,
  // otherwise it is sent by name. The zone is the one given, then the stored one (updates only),
  // then this computer's, then UTC. "Local" is refused. "paused":"no" and "schedule":null are no
  // change. Ids are percent-encoded: "r 1" becomes "r%201".
  const Case cases[] = {
      {"create: from the channel, no delivery", "kv_create_routine", create + kDaily + "}", "", berlin, "", "", "POST",
       kRoutines, R"({"title":"Digest",)" + kBerlinDaily + R"(,"assigneeAgentId":"agent-1"})"},
      {"create: from a thread, delivered there", "kv_create_routine",
       create + kDaily + R"(,"body":"Sum up","agentId":"agent-7"})", "thread-9", berlin, "", "", "POST", kRoutines,
       R"({"title":"Digest",)" + kBerlinDaily +
           R"(,"body":"Sum up","assigneeAgentId":"agent-7","deliver":{"to":"thread","thread":"thread-9"}})"},
      {"create: DM as a text", "kv_create_routine", create + kDaily + R"(,"deliver":"DM"})", "", berlin, "", "",
       "POST", kRoutines,
       R"({"title":"Digest",)" + kBerlinDaily + R"(,"assigneeAgentId":"agent-1","deliver":{"to":"dm"}})"},
      {"create: a channel by name", "kv_create_routine",
       create + kDaily + R"(,"deliver":{"to":" Channel ","channel":" #random"}})", "", berlin, "", "", "POST",
       kRoutines,
       R"({"title":"Digest",)" + kBerlinDaily + R"(,"assigneeAgentId":"agent-1","deliver":{"to":"channel","channel":")" +
           kOtherChannel + R"("}})"},
      {"create: a channel the run cannot resolve is sent by name", "kv_create_routine",
       create + kDaily + R"(,"deliver":{"to":"channel","channel":"#reports","thread":" t-2 "}})", "", berlin, "", "",
       "POST", kRoutines,
       R"({"title":"Digest",)" + kBerlinDaily +
           R"(,"assigneeAgentId":"agent-1","deliver":{"to":"channel","channel":"reports","thread":"t-2"}})"},
      {"create: this thread, outside one", "kv_create_routine", create + kDaily + R"(,"deliver":{"to":"thread"}})", "",
       berlin, "", thread_message},
      {"create: deliver as a number", "kv_create_routine", create + kDaily + R"(,"deliver":5})", "", berlin, "",
       R"(deliver must be an object like {"to":"dm"})"},
      {"create: the zone given", "kv_create_routine", create + kDaily + R"(,"timezone":"Asia/Bangkok"})", "", berlin,
       "", "", "POST", kRoutines,
       R"({"title":"Digest","recurrence":{"type":"every_n_days","n":1,"tz":"Asia/Bangkok"},)"
       R"("nextFireAt":"2026-04-02T06:00:00+07:00","timezone":"Asia/Bangkok","assigneeAgentId":"agent-1"})"},
      {"create: Local is refused", "kv_create_routine", create + kDaily + R"(,"timezone":"Local"})", "", berlin, "",
       local_message},
      {"create: no zone anywhere is UTC", "kv_create_routine", create + kDaily + "}", "", "", "", "", "POST", kRoutines,
       R"({"title":"Digest","recurrence":{"type":"every_n_days","n":1,"tz":"UTC"},)"
       R"("nextFireAt":"2026-04-01T06:00:00Z","timezone":"UTC","assigneeAgentId":"agent-1"})"},
      {"create: a schedule in words", "kv_create_routine", create + R"("schedule":"every day"})", "", berlin, "",
       R"(schedule must be an object like {"every":"day","at":"06:00"})"},
      {"create: no schedule", "kv_create_routine", create + R"("body":"x"})", "", berlin,
       R"(schedule is required, e.g. {"every":"day","at":"06:00"})"},
      {"create: no title", "kv_create_routine", R"({"channel":"general",)" + kDaily + "}", "", berlin,
       "title is required"},
      {"list: the whole workspace", "kv_list_routines", "{}", "", berlin, "", "", "GET", kRoutines + "?all=1"},
      {"list: this channel", "kv_list_routines", R"({"channel":"general"})", "", berlin, "", "", "GET", kRoutines},
      {"update: only a resume", "kv_update_routine", R"({"routineId":"r-1","paused":false})", "thread-9", berlin, "", "",
       "PATCH", "/api/chat/routines/r-1", R"({"paused":false})"},
      {"update: nothing to change", "kv_update_routine", R"({"routineId":"r-1","paused":"no","schedule":null})", "",
       berlin, "", "nothing to change: pass paused, schedule, timezone, title, body, deliver or agentId"},
      {"update: a new schedule keeps the stored zone", "kv_update_routine", R"({"routineId":"r-bkk",)" + kDaily + "}",
       "", berlin, "", "", "PATCH", "/api/chat/routines/r-bkk",
       R"({"recurrence":{"type":"every_n_days","n":1,"tz":"Asia/Bangkok"},)"
       R"("nextFireAt":"2026-04-02T06:00:00+07:00","timezone":"Asia/Bangkok"})"},
      {"update: without a stored zone, this computer's", "kv_update_routine",
       R"({"routineId":"r-2","title":"New",)" + kDaily + "}", "", berlin, "", "", "PATCH", "/api/chat/routines/r-2",
       R"({"title":"New",)" + kBerlinDaily + "}"},
      {"update: then UTC", "kv_update_routine", R"({"routineId":"r-2",)" + kDaily + "}", "", "", "", "", "PATCH",
       "/api/chat/routines/r-2",
       R"({"recurrence":{"type":"every_n_days","n":1,"tz":"UTC"},"nextFireAt":"2026-04-01T06:00:00Z",)"
       R"("timezone":"UTC"})"},
      {"update: a given zone wins over the stored one", "kv_update_routine",
       R"({"routineId":"r-bkk","timezone":"Europe/Berlin",)" + kDaily + "}", "", "", "", "", "PATCH",
       "/api/chat/routines/r-bkk", "{" + kBerlinDaily + "}"},
      {"update: only the zone", "kv_update_routine", R"({"routineId":"r-1","timezone":"Asia/Bangkok"})", "", berlin,
       "", "", "PATCH", "/api/chat/routines/r-1", R"({"timezone":"Asia/Bangkok"})"},
      {"update: Local is refused", "kv_update_routine", R"({"routineId":"r-1","timezone":"Local"})", "", berlin, "",
       local_message},
      {"update: no thread by default", "kv_update_routine", R"({"routineId":"r-1","agentId":"agent-7"})", "thread-9",
       berlin, "", "", "PATCH", "/api/chat/routines/r-1", R"({"assigneeAgentId":"agent-7"})"},
      {"update: no id", "kv_update_routine", R"({"paused":true})", "", berlin, "routineId is required"},
      {"delete", "kv_delete_routine", R"({"routineId":"r 1"})", "", berlin, "", "", "DELETE", "/api/chat/routines/r%201"},
      {"delete: no id", "kv_delete_routine", "{}", "", berlin, "routineId is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every case so a thread from one case cannot leak into the next.
    inv_.ThreadID = c.thread;
    computer_ = c.computer;
    // Taken before the call, so a refused call must add no routine call and an accepted one
    // exactly one.
    const size_t before = RoutineRequests();
    auto out = Call(c.tool, J(c.args));
    // A wrongly shaped schedule or deliver, or {"to":"thread"} outside a thread, gives the body
    // error. A missing field, "Local" or nothing to change gives the validation error. Both use
    // code -32602.
    if (!c.want_invalid.empty() || !c.want_body_error.empty()) {
      ASSERT_TRUE(out.Error);
      EXPECT_EQ(out.Error->Code, -32602);
      EXPECT_EQ(out.Error->Message, c.want_invalid.empty() ? "invalid body" : "invalid params");
      // The error data is the JSON encoding of the text, so the expected text is marshalled before
      // the comparison.
      EXPECT_EQ(out.Error->Data.text, base::json::Marshal(c.want_invalid.empty() ? c.want_body_error : c.want_invalid));
      EXPECT_EQ(RoutineRequests(), before);
      continue;
    }
    ASSERT_FALSE(out.Error) << out.Error->String();
    ASSERT_EQ(RoutineRequests(), before + 1);
    auto last = LastRoutineRequest();
    EXPECT_EQ(last.method, c.want_method);
    // The target includes any query and escaping, such as "?all=1" for a workspace-wide list.
    EXPECT_EQ(last.target, c.want_target);
    if (!c.want_body.empty()) {
      EXPECT_EQ(last.body, Canon(c.want_body));
    }
  }
  // The stored zone is asked of the host like every host call: the run's
  // bearer and the daemon's session cookie.
  auto lookups = RequestsTo("/api/chat/tasks/r-bkk");
  // The r-bkk look-ups come from the two update cases for that id, so an empty list means the
  // stored zone was never asked for.
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups[0].method, "GET");
  EXPECT_EQ(lookups[0].Header("authorization"), "Bearer tok");
  EXPECT_EQ(lookups[0].Header("x-session-cookie"), "cookie-1");
}

// Checks the text returned to the agent: the host's routine as sent, plus a one-line summary and,
// when a zone was chosen, a note saying where that zone came from.
TEST_F(RoutineTools, AnswersCarryTheSummaryAndTheZoneNote) {
  const std::string routine =
      R"({"id":"r-1","schedule":"every day at 06:00","nextRun":"2026-04-01 06:00","deliverTo":{"label":"#general"}})";
  // Joins the routine's schedule, "next run " plus nextRun, and "delivers to " plus
  // deliverTo.label with " · ".
  const std::string summary = "every day at 06:00 · next run 2026-04-01 06:00 · delivers to #general";
  const std::string computer_note =
      "Times are in Europe/Berlin, this computer's timezone. If the user is somewhere else, update the routine with "
      "their timezone.";
  const std::string utc_note =
      "Times are in UTC: no timezone was given and this computer reports none. Ask the user for their timezone and "
      "update the routine.";
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    std::string computer;
    std::string answer;
    std::string want_summary;  // with the routine, or the answer as it came when empty
    std::string want_note;     // empty: none
  };
  const std::string create = R"({"channel":"general","title":"Digest",)" + kDaily;
  // Without nextRun and with a numeric label, those parts are empty but their prefixes and
  // separators stay. An answer without "routine" is returned unchanged. A resume chooses no zone,
  // so it gets no note. A schedule update on r-bkk names the stored zone. A given zone is reported
  // trimmed.
  const Case cases[] = {
      {"create in this computer's zone", "kv_create_routine", create + "}", "Europe/Berlin",
       R"({"routine":)" + routine + "}", summary, computer_note},
      {"create in UTC", "kv_create_routine", create + "}", "", R"({"routine":)" + routine + "}", summary, utc_note},
      {"create in a given zone", "kv_create_routine", create + R"(,"timezone":" Asia/Bangkok "})", "Europe/Berlin",
       R"({"routine":)" + routine + "}", summary, "Times are in Asia/Bangkok, the timezone you passed."},
      {"a routine without its next run", "kv_create_routine", create + "}", "Europe/Berlin",
       R"({"routine":{"schedule":"hourly","deliverTo":{"label":5}}})", "hourly · next run  · delivers to ",
       computer_note},
      {"an answer without a routine", "kv_create_routine", create + "}", "Europe/Berlin", R"({"queued":true})"},
      {"a resume names no zone", "kv_update_routine", R"({"routineId":"r-1","paused":false})", "Europe/Berlin",
       R"({"routine":)" + routine + "}", summary, ""},
      {"a new schedule in the stored zone", "kv_update_routine", R"({"routineId":"r-bkk",)" + kDaily + "}",
       "Europe/Berlin", R"({"routine":)" + routine + "}", summary,
       "Times are in Asia/Bangkok, the timezone this routine already had."},
      {"a new schedule without a stored zone", "kv_update_routine", R"({"routineId":"r-2",)" + kDaily + "}",
       "Europe/Berlin", R"({"routine":)" + routine + "}", summary, computer_note},
      {"only a new zone", "kv_update_routine", R"({"routineId":"r-1","timezone":"Asia/Bangkok"})", "Europe/Berlin",
       R"({"routine":)" + routine + "}", summary, "Times are in Asia/Bangkok, the timezone you passed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    computer_ = c.computer;
    // Set before the call so the fixture's POST or PATCH route returns this case's answer.
    answer_ = testhost::Json::parse(c.answer);
    auto out = Call(c.tool, J(c.args));
    ASSERT_FALSE(out.Error) << out.Error->String();
    Value got = J(out.Text);
    if (c.want_summary.empty()) {
      EXPECT_EQ(out.Text, Canon(c.answer));
      continue;
    }
    // The routine object must come back as the host sent it; the summary and the note are added
    // beside it.
    EXPECT_EQ(got["routine"].dump(), Canon(J(c.answer)["routine"].dump()));
    EXPECT_EQ(got["summary"], c.want_summary);
    // Absent, not empty: a resume must leave no timezoneNote key at all.
    if (c.want_note.empty()) EXPECT_FALSE(got.contains("timezoneNote")) << got.dump();
    else EXPECT_EQ(got.value("timezoneNote", ""), c.want_note);
  }
}

// A 404 on delete becomes a normal result saying nothing was deleted; other refusals stay tool
// errors.
TEST_F(RoutineTools, DeletingAnUnknownRoutineIsAnAnswerOtherRefusalsStayErrors) {
  host_->Script("DELETE", "/api/chat/routines/gone", Response::Json(404, {{"error", "not_found"}}));
  auto gone = Call("kv_delete_routine", J(R"({"routineId":"gone"})"));
  ASSERT_FALSE(gone.Error) << gone.Error->String();
  // The result echoes the id and gives a reason instead of the host's error body.
  EXPECT_EQ(gone.Text, Canon(R"({"deleted":false,"reason":"there is no routine with that id, so nothing was deleted",)"
                             R"("routineId":"gone"})"));
  host_->Script("DELETE", "/api/chat/routines/theirs", Response::Json(403, {{"error", "forbidden"}}));
  auto refused = Call("kv_delete_routine", J(R"({"routineId":"theirs"})"));
  ASSERT_TRUE(refused.Error);
  EXPECT_EQ(refused.Error->Message, "host returned 403");
}

}  // namespace
}  // namespace chatbridge
