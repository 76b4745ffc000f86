/*
 * Provides the Google Calendar tools of the MCP server for one account: listing calendars, listing
 * events in a time range, and creating or changing an event. Each handler turns the tool's JSON
 * arguments into a Calendar API request through the Server's URL builder and the Caller, then
 * reshapes the answer into an event record with a fixed member order. Event times may be RFC 3339
 * times, local times paired with a timeZone, or whole dates. EventBody and EventTime turn them
 * into the API's dateTime or date objects, while ParseRangeTime and InLocalZone work out the
 * listing range and its defaults in the server's zone. The two writing tools are registered with
 * false in the flag that the reading tools set to true.
 */
#include "googlemcp/calendar.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <date/tz.h>

#include "base/format.h"
#include "googlemcp/mail.h"
#include "googlemcp/server.h"

namespace googlemcp {

namespace calendar_impl {
namespace {

// Listed events have their description cut to this many bytes. Created or changed events pass 0
// and keep the whole text.
constexpr size_t kDescriptionLimit = 2000;
constexpr auto kDefaultRange = std::chrono::hours(24 * 7);

// A calendar as listed, in the order its members are written.
struct CalendarEntry {
  std::string ID;
  std::string Summary;
  bool Primary = false;
  std::string TimeZone;
  std::string AccessRole;
  static constexpr std::string_view kJsonName = "calendarListEntry";
  // Maps each member to its JSON name. kOmitEmpty drops "primary" when it is false, so only the
  // primary calendar carries the member.
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &CalendarEntry::ID), F("summary", &CalendarEntry::Summary),
                      F("primary", &CalendarEntry::Primary, base::json::kOmitEmpty),
                      F("timeZone", &CalendarEntry::TimeZone), F("accessRole", &CalendarEntry::AccessRole)};
  }
};

struct CalendarList {
  std::vector<CalendarEntry> Items;
  static constexpr std::string_view kJsonName = "calendarList";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("items", &CalendarList::Items)};
  }
};

std::string Account(std::string_view account) { return std::string(account) + "'s Google Calendar"; }

// True for exactly "YYYY-MM-DD" naming a day of the calendar.
bool IsDate(std::string_view s) {
  // Checks the shape first: digits everywhere except dashes at index 4 and 7. Whether the digits
  // form a real date is then left to the RFC 3339 parser, at midnight UTC.
  if (s.size() != 10) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return base::ParseRFC3339(std::string(s) + "T00:00:00Z").ok();
}

// A JSON object that is neither absent nor empty.
bool FilledObject(const Value& obj, const char* key) {
  // An absent key, a non-object value and {} all count as not filled.
  return obj.contains(key) && obj.at(key).is_object() && !obj.at(key).empty();
}

// An event as the tools return it: the record's members in order, all but
// id left out when empty, the description cut at `limit` bytes.
Value EventRecord(const Value& g, size_t limit) {
  // "id" is always present, even as an empty string. Every other member is left out when empty,
  // and a limit of 0 keeps the description whole.
  Value out = Value::object();
  out["id"] = base::json::StringMember(g, "id");
  for (const char* key : {"summary", "description", "location"}) {
    std::string text = base::json::StringMember(g, key);
    if (text.empty()) continue;
    out[key] = limit ? Truncate(text, limit) : text;
  }
  for (const char* key : {"start", "end"})
    if (FilledObject(g, key)) out[key] = base::json::SortedKeys(g.at(key));
  for (const char* key : {"status", "htmlLink"})
    if (std::string text = base::json::StringMember(g, key); !text.empty()) out[key] = text;
  // Non-object attendee entries are skipped. Each guest keeps its email, even if empty, and its
  // responseStatus only when set. The list is dropped when no object entries remain.
  if (g.contains("attendees") && g.at("attendees").is_array()) {
    Value guests = Value::array();
    for (const auto& a : g.at("attendees")) {
      if (!a.is_object()) continue;
      Value guest = Value::object();
      guest["email"] = base::json::StringMember(a, "email");
      if (std::string rs = base::json::StringMember(a, "responseStatus"); !rs.empty()) guest["responseStatus"] = rs;
      guests.push_back(std::move(guest));
    }
    if (!guests.empty()) out["attendees"] = std::move(guests);
  }
  if (FilledObject(g, "organizer")) out["organizer"] = base::json::SortedKeys(g.at("organizer"));
  return out;
}

// An empty calendarId means "primary". The id passes through Segment before it goes into the path.
std::string CalendarPath(const Value& args) {
  std::string id = Str(args, "calendarId");
  return "/calendars/" + Segment(id.empty() ? "primary" : id) + "/events";
}

// Guests are emailed only when notifyGuests is true; an absent or false value sends "none".
std::string SendUpdates(const Value& args) { return BoolArg(args, "notifyGuests") ? "all" : "none"; }

base::Result<Value> ListCalendars(const base::Context& ctx, const Server& server, const Caller& caller,
                                  const Value&) {
  // The fields parameter limits the answer to the five members CalendarEntry reads.
  CalendarList list;
  if (base::Error err = caller.GetJSON(
          ctx, server.CalendarURL("/users/me/calendarList", {{"fields", "items(id,summary,primary,timeZone,accessRole)"}}),
          list))
    return err;
  Value calendars = Value::array();
  for (const auto& entry : list.Items) {
    // Each entry is marshalled and parsed again, so rows come out in the declared member order
    // with "primary" dropped when false.
    auto row = base::json::Parse(base::json::Marshal(entry));
    if (!row.ok()) return row.error();
    calendars.push_back(std::move(*row));
  }
  Value out = Value::object();
  out["calendars"] = std::move(calendars);
  return out;
}

base::Result<Value> ListEvents(const base::Context& ctx, const Server& server, const Caller& caller,
                               const Value& args) {
  // "Now" is taken in the server's zone, so a default range starts there.
  const base::Time now = InLocalZone(base::Time::FromSystem(server.Now()), server.Zone());
  const std::string min_text = Str(args, "timeMin");
  auto start = ParseRangeTime(min_text, now);
  if (!start.ok()) return base::Errorf("timeMin: %w", start.error());
  // The default end is the start plus seven days.
  base::Time end_default = start->Add(kDefaultRange);
  // The default range's end is written in the local zone at that instant.
  if (min_text.empty()) end_default = InLocalZone(end_default, server.Zone());
  auto end = ParseRangeTime(Str(args, "timeMax"), end_default);
  if (!end.ok()) return base::Errorf("timeMax: %w", end.error());

  const std::string from = start->FormatSeconds();
  const std::string to = end->FormatSeconds();
  // singleEvents expands recurring events into single instances, which the startTime ordering
  // needs. maxResults is clamped into 1–100, with 50 when absent.
  Query query = {{"timeMin", from},
                 {"timeMax", to},
                 {"singleEvents", "true"},
                 {"orderBy", "startTime"},
                 {"maxResults", std::to_string(ClampInt(Num(args, "maxResults"), 1, 100, 50))}};
  if (std::string q = Str(args, "query"); !q.empty()) query.emplace_back("q", q);

  Value answer;
  if (base::Error err = caller.GetJSON(ctx, server.CalendarURL(CalendarPath(args), query), answer)) return err;
  // A missing or null items member gives an empty list. A non-array items member or a non-object
  // answer is an error.
  if (!answer.is_object()) return UnexpectedAnswer("not an object");
  Value events = Value::array();
  if (answer.contains("items") && !answer.at("items").is_null()) {
    if (!answer.at("items").is_array()) return UnexpectedAnswer("items is not a list");
    for (const auto& item : answer.at("items")) events.push_back(EventRecord(item, kDescriptionLimit));
  }
  Value out = Value::object();
  out["events"] = std::move(events);
  // from and to echo the exact bounds that were sent. timeZone is the calendar's own zone from the
  // answer, or empty.
  out["from"] = from;
  out["timeZone"] = base::json::StringMember(answer, "timeZone");
  out["to"] = to;
  return out;
}

// The answer of a create or change: the event record.
base::Result<Value> SentEvent(const base::Context& ctx, const Server& server, const Caller& caller,
                              const std::string& method, const std::string& path, const Value& args,
                              const Value& body) {
  Value answer;
  // Every create and change sends sendUpdates, so guest emails follow notifyGuests.
  if (base::Error err = caller.SendJSON(ctx, method, server.CalendarURL(path, {{"sendUpdates", SendUpdates(args)}}),
                                        body, &answer))
    return err;
  // A null answer still gives a record, with an empty id, rather than an error.
  if (!answer.is_null() && !answer.is_object()) return UnexpectedAnswer("not an object");
  return EventRecord(answer.is_object() ? answer : Value::object(), 0);
}

base::Result<Value> CreateEvent(const base::Context& ctx, const Server& server, const Caller& caller,
                                const Value& args) {
  auto body = EventBody(args);
  if (!body.ok()) return body.error();
  // EventBody adds only the keys it was given, and it treats an empty start or end as absent. A
  // missing or empty value is therefore caught here, before any request.
  if (!body->contains("summary") || !body->contains("start") || !body->contains("end"))
    return base::Error::New("summary, start and end are required");
  auto event = SentEvent(ctx, server, caller, "POST", CalendarPath(args), args, *body);
  if (!event.ok()) return event.error();
  Value out = Value::object();
  out["event"] = std::move(*event);
  out["status"] = "created";
  return out;
}

base::Result<Value> UpdateEvent(const base::Context& ctx, const Server& server, const Caller& caller,
                                const Value& args) {
  const std::string id = Str(args, "eventId");
  // A body with nothing to change is refused, for example a call with only calendarId and
  // notifyGuests, so no empty PATCH is sent.
  if (id.empty()) return base::Error::New("eventId is required");
  auto body = EventBody(args);
  if (!body.ok()) return body.error();
  if (body->empty()) return base::Error::New("nothing to change");
  auto event = SentEvent(ctx, server, caller, "PATCH", CalendarPath(args) + "/" + Segment(id), args, *body);
  if (!event.ok()) return event.error();
  Value out = Value::object();
  out["event"] = std::move(*event);
  out["status"] = "updated";
  return out;
}

// Create and update share one schema. summary, start and end are required only for create, and
// update adds a required eventId.
std::vector<Property> EventProperties(bool update) {
  const std::string when =
      "RFC 3339 time (2026-12-01T15:00:00+01:00, or with timeZone 2026-12-01T15:00:00) or a date (2026-12-01) for "
      "an all-day event.";
  std::vector<Property> props = {
      {"calendarId", "string", "The calendar id; \"primary\" (default) is the account's own.", false, {}},
      {"summary", "string", "The title.", !update, {}},
      {"description", "string", "Notes.", false, {}},
      {"location", "string", "Where.", false, {}},
      {"start", "string", when, !update, {}},
      {"end", "string", when, !update, {}},
      {"timeZone", "string", "IANA time zone for start/end without an offset, e.g. Europe/Paris.", false, {}},
      {"attendees", "array", "Guest emails.", false, {}},
      {"notifyGuests", "boolean", "Email the guests about it (default false).", false, {}},
  };
  if (update) props.push_back({"eventId", "string", "The event id from list_events.", true, {}});
  return props;
}

}  // namespace
}  // namespace calendar_impl

// Uses the zone's offset at that instant from the tz database. An empty or unknown zone name falls
// back to this computer's local zone.
base::Time InLocalZone(const base::Time& t, const std::string& zone) {
  if (!zone.empty()) {
    try {
      const date::time_zone* z = date::locate_zone(zone);
      const auto info = z->get_info(date::sys_seconds{std::chrono::seconds{t.Unix()}});
      return t.InZone(static_cast<int32_t>(info.offset.count()));
    } catch (const std::exception&) {
      // An unknown name: this computer's zone below.
    }
  }
  return t.Local();
}

base::Result<base::Time> ParseRangeTime(std::string_view text, const base::Time& dflt) {
  // An RFC 3339 time keeps its own offset. A bare date becomes midnight UTC of that day, not local
  // midnight: "2026-03-01" gives 2026-03-01T00:00:00Z.
  if (text.empty()) return dflt;
  if (auto t = base::ParseRFC3339(text); t.ok()) return *t;
  if (calendar_impl::IsDate(text)) return base::ParseRFC3339(std::string(text) + "T00:00:00Z");
  return base::Error::New("an RFC 3339 time or a YYYY-MM-DD date");
}

base::Result<Value> EventTime(const std::string& value, const std::string& zone) {
  Value out = Value::object();
  // A date makes an all-day event, and the zone is not used.
  if (calendar_impl::IsDate(value)) {
    out["date"] = value;
    return out;
  }
  // Appending "Z" checks only the shape of a local time, which is accepted only together with a
  // zone. "2026-12-01T15:00:00" with Europe/Paris is sent as written, plus timeZone; without a
  // zone it is an error. A time with its own offset is also sent with the zone when one is given.
  const bool with_offset = base::ParseRFC3339(value).ok();
  // A local time: seconds, and no offset of its own.
  const bool local = !with_offset && !zone.empty() && base::ParseRFC3339(value + "Z").ok();
  if (!with_offset && !local) return base::Error::New("an RFC 3339 time, a local time with timeZone, or a YYYY-MM-DD date");
  out["dateTime"] = value;
  if (!zone.empty()) out["timeZone"] = zone;
  return out;
}

base::Result<Value> EventBody(const Value& args) {
  Value body = Value::object();
  // Non-string values for these keys are dropped without an error.
  for (const char* key : {"summary", "description", "location"})
    if (args.contains(key) && args.at(key).is_string()) body[key] = args.at(key);
  // One zone applies to both start and end.
  const std::string zone = Str(args, "timeZone");
  for (const char* key : {"start", "end"}) {
    const std::string value = Str(args, key);
    if (value.empty()) continue;
    auto t = EventTime(value, zone);
    if (!t.ok()) return base::Errorf("%s: %w", key, t.error());
    body[key] = std::move(*t);
  }
  // When attendees are given, the whole list is sent, even if empty. Each entry must parse as
  // exactly one address, and only the bare address is kept.
  if (args.contains("attendees")) {
    Value guests = Value::array();
    for (const auto& text : StrList(args, "attendees")) {
      auto parsed = ParseAddressList(text);
      if (!parsed.ok() || parsed->size() != 1) return base::Errorf("attendees: %q is not an email", text);
      Value guest = Value::object();
      guest["email"] = parsed->front().Address;
      guests.push_back(std::move(guest));
    }
    body["attendees"] = std::move(guests);
  }
  return body;
}

std::vector<Tool> CalendarTools(std::string_view account) {
  namespace ci = calendar_impl;
  const std::string c = ci::Account(account);
  std::vector<Tool> tools;
  // list_calendars takes no arguments.
  tools.push_back(Tool{"list_calendars",
                       "List the calendars in " + c + " (id, name, time zone, whether it is the primary one).",
                       Schema({}), true, ci::ListCalendars});
  tools.push_back(Tool{
      "list_events",
      "List events in " + c + " between two times (default: the next 7 days), recurring events expanded, in start "
                              "order.",
      Schema({{"calendarId", "string", "The calendar id; \"primary\" (default).", false, {}},
              {"timeMin", "string", "Start of the range, RFC 3339 (default now).", false, {}},
              {"timeMax", "string", "End of the range, RFC 3339 (default 7 days after timeMin).", false, {}},
              {"query", "string", "Only events with these words.", false, {}},
              {"maxResults", "integer", "How many, 1-100 (default 50).", false, {}}}),
      true, ci::ListEvents});
  tools.push_back(Tool{"create_event", "Create an event in " + c + ". The user is asked before it is created.",
                       Schema(ci::EventProperties(false)), false, ci::CreateEvent});
  tools.push_back(Tool{"update_event",
                       "Change an event in " + c +
                           ": only the fields given change. The user is asked before it is changed.",
                       Schema(ci::EventProperties(true)), false, ci::UpdateEvent});
  return tools;
}

}  // namespace googlemcp
