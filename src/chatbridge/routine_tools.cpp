// The routine tools: create, list, update and delete work the host repeats
// on a schedule. Create and update turn the agent's schedule into the
// host's rule and first run in the routine's zone, shape the delivery place
// and tell the agent afterwards which zone the times are in.
#include "chatbridge/routine_tools.h"

#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "chatbridge/routine_schedule.h"
#include "chatbridge/tool_args.h"

namespace chatbridge {

namespace {

// The schedule grammar as the agent is shown it. readSchedule also accepts other spellings, such
// as "daily", "weekly" or "6am".
const char* const kScheduleText =
    "When it repeats, in the user's timezone. One of: {\"every\":\"day\",\"at\":\"06:00\"} · "
    "{\"every\":\"day\",\"interval\":2,\"at\":\"06:00\"} (every 2 days) · {\"every\":\"weekday\",\"at\":\"09:00\"} "
    "(Mon–Fri) · {\"every\":\"week\",\"on\":[\"mon\",\"fri\"],\"at\":\"09:30\"} · "
    "{\"every\":\"month\",\"day\":1,\"at\":\"09:00\"} · {\"every\":\"hour\",\"interval\":N} · "
    "{\"every\":\"minutes\",\"interval\":N}. \"at\" is a 24-hour time.";
const char* const kZoneText =
    "Optional IANA timezone the times are in, e.g. \"Asia/Bangkok\". Pass it when the user names a place or zone; "
    "otherwise omit it and this computer's timezone is used.";
// routineDeliver implements these forms, including the default to the current thread and the
// string shorthand.
const char* const kDeliverText =
    "Where each run's result is posted. Omit it for the place the user asked from (this channel, or this thread). "
    "{\"to\":\"channel\",\"channel\":\"#reports\"} · {\"to\":\"thread\",\"thread\":\"<thread name or id>\"} (a thread "
    "of this channel, or of \"channel\") · {\"to\":\"thread\"} (this thread) · {\"to\":\"dm\"} (your direct messages "
    "with the user).";
const char* const kAgentText =
    "Optional UUID of the agent that runs it. Omit it: you run it (you have the apps it needs).";

std::mutex& ClockMu() {
  static std::mutex mu;
  return mu;
}
std::function<base::Time()>& Clock() {
  static std::function<base::Time()> clock;
  return clock;
}
// Every first run is computed from this time: the clock set by SetRoutineClock, read under its
// lock, or else the real time.
base::Time Now() {
  std::lock_guard<std::mutex> lock(ClockMu());
  return Clock() ? Clock()() : base::Time::Now();
}

// Null when args is not an object or lacks key. A member present as JSON null is still returned,
// so callers test is_null themselves.
const Value* Member(const Value& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Empty for a missing or non-text member, so an absent key and "" read the same.
std::string TextMember(const Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

base::Error BodyError(std::string text) { return base::Error::New(std::move(text)); }

// The rule and the first run, written as the host takes them.
base::Result<std::pair<Value, std::string>> Scheduled(const Value& schedule, const RoutineZone& zone) {
  // Fails with readSchedule's message or "the schedule has no next run". The second half of the
  // result is the first run as FormatSeconds writes it.
  auto rule = scheduleToRule(schedule, zone.name, zone.zone, Now());
  if (!rule.ok()) return rule.error();
  return std::pair{std::move(rule->rule), rule->first_run.FormatSeconds()};
}

std::string RoutineURL(const Daemon*, const Value& args, const InvocationContext* inv) {
  // An absent routineId leaves the last path segment empty; both tools using this URL require
  // routineId in validateArgs.
  return HostBase(inv) + "/api/chat/routines/" + urlPathEscape(stringArg(args, "routineId").value_or(""));
}

// Used by both create and update. It always succeeds and rewrites the host's reply through
// postProcessRoutine; is_update lets it look up the stored zone.
auto PostProcess(bool is_update) {
  return [is_update](const base::Context&, Daemon* d, const InvocationContext* inv, const Value& args,
                     const std::optional<Value>& reply) -> base::Result<std::optional<Value>> {
    return std::optional<Value>(postProcessRoutine(d, inv, args, reply, is_update));
  };
}

ChatTool CreateRoutine() {
  ChatTool t;
  t.Name = "kv_create_routine";
  t.Description =
      "Create a ROUTINE: work you repeat on a schedule (\"every day at 6am\", \"every Monday\", \"each hour\", "
      "\"ทุกวัน 6 โมง\"). Use it instead of kv_create_task whenever the request repeats. It is not run now; its first "
      "run is the next scheduled time. Returns the routine id, its schedule in words, the next run and where it "
      "delivers.";
  // Built on the first call and then shared by every tool copy made afterwards.
  static const auto schema = Schema(
      {{"schedule", Property("object", kScheduleText)},
       {"timezone", Text(kZoneText)},
       {"deliver", Property("object", kDeliverText)},
       {"agentId", Text(kAgentText)},
       {"channel", Text("Channel name (without leading #) or channel UUID. Must match the invocation channel.")},
       {"title", Text("Short name of the routine, e.g. \"Morning email summary\".")},
       {"body", Text("The instructions each run follows: what to do and what to post.")}},
      {"channel", "title", "schedule"});
  t.InputSchema = schema;
  // Channel and title go through Require, and the schedule only has to be present. A schedule
  // given as null passes here and is then refused by readSchedule as not an object.
  t.validateArgs = [](const Value& args) -> std::string {
    if (std::string why = Require(args, {"channel", "title"}); !why.empty()) return why;
    if (!Member(args, "schedule")) return "schedule is required, e.g. {\"every\":\"day\",\"at\":\"06:00\"}";
    return "";
  };
  t.buildRequestURL = [](const Daemon* d, const Value& args, const InvocationContext* inv) {
    // The channel argument is resolved to its id by ChannelArgID before it is escaped into the
    // path.
    return HostBase(inv) + "/api/chat/channels/" + urlPathEscape(ChannelArgID(d, args, inv)) + "/routines";
  };
  t.buildRequestBody = buildCreateRoutineBody;
  t.postProcess = PostProcess(false);
  return t;
}

ChatTool ListRoutines() {
  ChatTool t;
  t.Name = "kv_list_routines";
  t.Description =
      "List routines (repeating work) with their id, schedule, next run, paused state and where each delivers. Omit "
      "channel for every routine in the workspace; pass this channel for its routines only. Use it to find a "
      "routine's id before changing or deleting it.";
  static const auto schema =
      Schema({{"channel", Text("Optional: this channel's name or UUID, for its routines only.")}}, {});
  t.InputSchema = schema;
  t.Method = "GET";
  t.buildRequestURL = [](const Daemon* d, const Value& args, const InvocationContext* inv) {
    // With a channel, only that channel's routines are listed. Without one, the invocation's own
    // channel is asked with all=1, and that segment is empty when there is no invocation.
    if (stringArg(args, "channel"))
      return HostBase(inv) + "/api/chat/channels/" + urlPathEscape(ChannelArgID(d, args, inv)) + "/routines";
    // The whole workspace, asked on the run's own channel.
    return HostBase(inv) + "/api/chat/channels/" + urlPathEscape(inv ? inv->ChannelID : "") + "/routines?all=1";
  };
  t.buildRequestBody = NoBody;
  return t;
}

ChatTool UpdateRoutine() {
  ChatTool t;
  t.Name = "kv_update_routine";
  t.Description =
      "Change a routine: pause or resume it, move it to a new time or schedule, change its timezone, its "
      "instructions, or where it delivers. Pass only what changes. Returns the routine with its schedule in words "
      "and next run.";
  static const auto schema = Schema(
      {{"routineId", Text("UUID of the routine (from kv_create_routine or kv_list_routines). Required.")},
       {"title", Text("Optional new name.")},
       {"body", Text("Optional new instructions.")},
       {"paused", Property("boolean", "true pauses the routine (it keeps its schedule but does not run); false "
                                      "resumes it.")},
       {"schedule", Property("object", std::string("Optional new schedule. ") + kScheduleText)},
       {"timezone", Text(kZoneText)},
       {"deliver", Property("object", kDeliverText)},
       {"agentId", Text(kAgentText)}},
      {"routineId"});
  t.InputSchema = schema;
  t.Method = "PATCH";
  // Only routineId is needed up front; buildUpdateRoutineBody refuses an update that changes
  // nothing.
  t.validateArgs = [](const Value& args) { return Require(args, {"routineId"}); };
  t.buildRequestURL = RoutineURL;
  t.buildRequestBody = buildUpdateRoutineBody;
  t.postProcess = PostProcess(true);
  return t;
}

ChatTool DeleteRoutine() {
  ChatTool t;
  t.Name = "kv_delete_routine";
  t.Description =
      "Stop a routine for good and remove it (irreversible). To stop it for a while, use kv_update_routine with "
      "paused=true instead. Returns what was deleted.";
  static const auto schema = Schema({{"routineId", Text("UUID of the routine. Required.")}}, {"routineId"});
  t.InputSchema = schema;
  t.Method = "DELETE";
  t.validateArgs = [](const Value& args) { return Require(args, {"routineId"}); };
  t.buildRequestURL = RoutineURL;
  t.buildRequestBody = NoBody;
  // A 404 becomes an ordinary answer with deleted false, so deleting an unknown or already deleted
  // id is not a failure; any other error returns nothing and stays unmapped.
  t.mapHostError = [](const JSONRPCError& err, const Value& args, const InvocationContext*) -> std::optional<Value> {
    if (!IsHostStatus(err, 404)) return std::nullopt;
    Value out = Value::object();
    out["deleted"] = false;
    out["routineId"] = stringArg(args, "routineId").value_or("");
    out["reason"] = "there is no routine with that id, so nothing was deleted";
    return out;
  };
  return t;
}

}  // namespace

// Passing an empty function restores the real clock, since Now tests whether one is set.
void SetRoutineClock(std::function<base::Time()> clock) {
  std::lock_guard<std::mutex> lock(ClockMu());
  Clock() = std::move(clock);
}

base::Result<std::optional<Value>> routineDeliver(const Value* deliver, const InvocationContext* inv,
                                                  bool default_to_thread) {
  const std::string run_thread = inv ? inv->ThreadID : "";
  // With no deliver, a create asked in a thread delivers to that thread; otherwise the body
  // carries no deliver at all.
  if (!deliver || deliver->is_null()) {
    if (default_to_thread && !run_thread.empty()) return std::optional<Value>(Value{{"to", "thread"}, {"thread", run_thread}});
    return std::optional<Value>();
  }
  // A bare text is shorthand for {"to": text}, so "dm" becomes {"to":"dm"}; any other non-object
  // is refused.
  Value object = deliver->is_string() ? Value{{"to", *deliver}} : *deliver;
  if (!object.is_object()) return BodyError("deliver must be an object like {\"to\":\"dm\"}");

  Value out = Value::object();
  // to is lowered and trimmed but not checked against the known places; a missing to is written as
  // "".
  const std::string to = base::Lower(base::TrimSpace(TextMember(object, "to")));
  out["to"] = to;
  if (auto channel = stringArg(object, "channel")) {
    std::string name(base::TrimSpace(*channel));
    // One leading # is dropped and the name is resolved to an id without a daemon, so "#reports"
    // is looked up as "reports".
    if (!name.empty() && name[0] == '#') name.erase(0, 1);
    out["channel"] = resolveChannelID(nullptr, inv, name);
  }
  std::string thread = TextMember(object, "thread");
  // A thread target with no thread named falls back to the run's own thread; when there is none,
  // it is refused.
  if (to == "thread" && base::TrimSpace(thread).empty()) {
    if (run_thread.empty())
      return BodyError(
          "deliver {\"to\":\"thread\"} needs a thread name or id: this request was not asked in a thread");
    thread = run_thread;
  }
  // A thread is kept, trimmed, for any target, but only when non-empty.
  if (auto trimmed = base::TrimSpace(thread); !trimmed.empty()) out["thread"] = std::string(trimmed);
  return std::optional<Value>(std::move(out));
}

std::string storedRoutineZone(const Daemon* d, const Value& args, const InvocationContext* inv) {
  // Reads the zone the host stored: a GET of the task, whose recurrenceRule is JSON text carrying
  // the tz that scheduleToRule wrote. Any failure along the way gives "", which routineZone treats
  // as this computer's zone.
  auto id = stringArg(args, "routineId");
  if (!inv || !id) return "";
  ToolResult got = getJSON(d, inv->HostBaseURL + "/api/chat/tasks/" + urlPathEscape(*id), inv->Bearer);
  if (!got.ok() || !got.object) return "";
  auto task = got.object->find("task");
  if (task == got.object->end() || !task->is_object()) return "";
  const std::string text = TextMember(*task, "recurrenceRule");
  if (text.empty()) return "";
  auto rule = base::json::Parse(text);
  if (!rule.ok() || !rule->is_object()) return "";
  return TextMember(*rule, "tz");
}

base::Result<Value> buildCreateRoutineBody(const Daemon*, const Value& args, const InvocationContext* inv) {
  // The zone is resolved before the schedule, so a bad timezone is reported first; an absent one
  // falls to the computer's zone, else UTC.
  auto zone = routineZone(stringArg(args, "timezone").value_or(""));
  if (!zone.ok()) return zone.error();
  const Value* schedule = Member(args, "schedule");
  // A missing schedule is passed as null and refused as not an object.
  auto scheduled = Scheduled(schedule ? *schedule : Value(), *zone);
  if (!scheduled.ok()) return scheduled.error();

  Value body = Value::object();
  body["title"] = stringArg(args, "title").value_or("");
  body["recurrence"] = std::move(scheduled->first);
  body["nextFireAt"] = scheduled->second;
  body["timezone"] = zone->name;
  if (auto text = stringArg(args, "body")) body["body"] = *text;
  // An explicit agentId wins; otherwise the invoking agent is assigned, when there is one.
  if (auto agent = stringArg(args, "agentId")) body["assigneeAgentId"] = *agent;
  else if (!AgentID(inv).empty()) body["assigneeAgentId"] = AgentID(inv);
  // Only create defaults delivery to the current thread.
  auto deliver = routineDeliver(Member(args, "deliver"), inv, /*default_to_thread=*/true);
  if (!deliver.ok()) return deliver.error();
  if (*deliver) body["deliver"] = std::move(**deliver);
  return body;
}

base::Result<Value> buildUpdateRoutineBody(const Daemon* d, const Value& args, const InvocationContext* inv) {
  Value body = Value::object();
  if (auto title = stringArg(args, "title")) body["title"] = *title;
  if (auto text = stringArg(args, "body")) body["body"] = *text;
  if (auto paused = boolArg(args, "paused")) body["paused"] = *paused;
  if (auto agent = stringArg(args, "agentId")) body["assigneeAgentId"] = *agent;
  const auto given_zone = stringArg(args, "timezone");
  if (given_zone) {
    // A timezone given on its own is validated with routineZone and then written as passed.
    auto zone = routineZone(*given_zone);
    if (!zone.ok()) return zone.error();
    body["timezone"] = *given_zone;
  }
  if (const Value* schedule = Member(args, "schedule"); schedule && !schedule->is_null()) {
    // A new schedule keeps the routine's own zone unless the agent names one.
    auto zone = routineZone(given_zone ? *given_zone : storedRoutineZone(d, args, inv));
    if (!zone.ok()) return zone.error();
    auto scheduled = Scheduled(*schedule, *zone);
    if (!scheduled.ok()) return scheduled.error();
    body["recurrence"] = std::move(scheduled->first);
    body["nextFireAt"] = scheduled->second;
    body["timezone"] = zone->name;
  }
  // Update never defaults to the thread, so an omitted deliver adds nothing to the body.
  auto deliver = routineDeliver(Member(args, "deliver"), inv, /*default_to_thread=*/false);
  if (!deliver.ok()) return deliver.error();
  if (*deliver) body["deliver"] = std::move(**deliver);
  // An update with nothing to change is refused before any request reaches the host.
  if (body.empty())
    return BodyError("nothing to change: pass paused, schedule, timezone, title, body, deliver or agentId");
  return body;
}

Value postProcessRoutine(const Daemon* d, const InvocationContext* inv, const Value& args, const std::optional<Value>& reply,
                         bool is_update) {
  // A reply without a routine object is passed through unchanged.
  if (!reply || !reply->is_object()) return reply.value_or(Value());
  auto routine = reply->find("routine");
  if (routine == reply->end() || !routine->is_object()) return *reply;

  Value out = Value::object();
  out["routine"] = *routine;
  std::string label;
  if (auto to = routine->find("deliverTo"); to != routine->end() && to->is_object()) label = TextMember(*to, "label");
  // Fields missing from the host's routine leave empty parts in the summary rather than failing.
  out["summary"] = base::Sprintf("%s · next run %s · delivers to %s", TextMember(*routine, "schedule"),
                                 TextMember(*routine, "nextRun"), label);

  const Value* schedule = Member(args, "schedule");
  const Value* timezone = Member(args, "timezone");
  // The zone note is added only when the call gave a schedule or a timezone.
  if (!schedule && (!timezone || timezone->is_null())) return out;
  std::string note;
  // A passed timezone was already validated while the body was built, so the note names its
  // trimmed zone.
  if (auto given = stringArg(args, "timezone")) {
    if (auto zone = routineZone(*given); zone.ok())
      note = "Times are in " + zone->name + ", the timezone you passed.";
  } else {
    std::string stored;
    // After an update with a new schedule, the zone now stored is fetched again; it is the zone
    // the new schedule was computed in.
    if (is_update && schedule && !schedule->is_null()) stored = storedRoutineZone(d, args, inv);
    if (!stored.empty() && LocateZone(stored)) {
      note = "Times are in " + stored + ", the timezone this routine already had.";
    } else if (auto zone = routineZone(""); zone.ok()) {
      if (zone->source == "computer")
        note = "Times are in " + zone->name +
               ", this computer's timezone. If the user is somewhere else, update the routine with their timezone.";
      else
        note = "Times are in UTC: no timezone was given and this computer reports none. Ask the user for their "
               "timezone and update the routine.";
    }
  }
  if (!note.empty()) out["timezoneNote"] = note;
  return out;
}

std::vector<ChatTool> RoutineTools() {
  // The tools are returned in the order create, list, update, delete.
  std::vector<ChatTool> tools;
  tools.push_back(CreateRoutine());
  tools.push_back(ListRoutines());
  tools.push_back(UpdateRoutine());
  tools.push_back(DeleteRoutine());
  return tools;
}

}  // namespace chatbridge
