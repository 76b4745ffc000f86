/*
 * Fakes the Google Calendar v3 calendar list and the event list, insert and patch routes on a
 * TestHost. The fake borrows the Screener of a GoogleAPIs, so its calls land in the same record
 * and the same scripted failures apply. Calendars and per-calendar event vectors live in one State
 * behind a mutex. The constructor seeds one primary calendar, and each route resolves the calendar
 * id in its path to a stored entry, with "primary" naming the entry flagged primary. Routes check
 * the request before locking where they can, then read or change State; AddCalendar, AddEvent and
 * Events let tests seed and inspect that same State.
 */
#include "testhost/google_calendar.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "base/time.h"
#include "testhost/wire.h"

namespace testhost {

struct GoogleCalendar::State {
  mutable std::mutex mu;
  std::vector<Json> calendars;               // list entries, in the order added
  // Keyed by the stored calendar's own id, never by "primary", because both the routes and
  // AddEvent resolve that alias first.
  std::map<std::string, std::vector<Json>> events;  // by calendar id
  // Numbers inserted events as "ev1", "ev2", and so on.
  int next_id = 0;
};

namespace calendar_fake {
namespace {

const std::string kCalendars = "/calendar/v3/calendars/";

// These errors carry the default "global" domain.
Response BadRequest(const std::string& message) { return GoogleAPIs::ErrorAnswer(400, message, "badRequest"); }
Response NotFound() { return GoogleAPIs::ErrorAnswer(404, "Not Found", "notFound"); }

// The path's segments after /calendar/v3/calendars/, each decoded on its
// own, so an escaped "/" stays inside its id.
std::vector<std::string> RawSegments(const std::string& target) {
  // Works on the raw target rather than the decoded path, because decoding first would split an id
  // holding %2F. A target of "a%2Fb/events?x" after the prefix gives "a/b" and "events". A
  // trailing slash yields an empty last segment; a target without the prefix gives no segments.
  std::string path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  if (path.rfind(kCalendars, 0) != 0) return out;
  path = path.substr(kCalendars.size());
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(PercentDecode(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start),
                                false));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// An event time's instant: its dateTime, or midnight UTC of its date.
std::optional<base::Time> Instant(const Json& when) {
  if (!when.is_object()) return std::nullopt;
  // A dateTime that fails to parse gives nullopt, without falling back to any date member.
  if (when.contains("dateTime") && when["dateTime"].is_string()) {
    auto t = base::ParseRFC3339(when["dateTime"].get<std::string>());
    if (t.ok()) return *t;
    return std::nullopt;
  }
  if (when.contains("date") && when["date"].is_string()) {
    auto t = base::ParseRFC3339(when["date"].get<std::string>() + "T00:00:00Z");
    if (t.ok()) return *t;
  }
  return std::nullopt;
}

// Case-insensitive substring search over summary, description and location; an empty query matches
// every event.
bool Matches(const Json& event, const std::string& q) {
  if (q.empty()) return true;
  const std::string needle = base::Lower(q);
  for (const char* key : {"summary", "description", "location"})
    if (event.contains(key) && event[key].is_string() &&
        base::Lower(event[key].get<std::string>()).find(needle) != std::string::npos)
      return true;
  return false;
}

// "items(a,b)" keeps only those members of each item; anything else keeps all.
Json ApplyFields(const Json& list, const std::string& fields) {
  // With "items(id,summary)", each item keeps only id and summary. The result then holds items
  // alone, dropping the list's kind, etag and sync token. A key an item lacks is simply left out.
  if (fields.rfind("items(", 0) != 0 || fields.back() != ')') return list;
  std::vector<std::string> keep;
  std::string inner = fields.substr(6, fields.size() - 7);
  size_t start = 0;
  while (start <= inner.size()) {
    size_t comma = inner.find(',', start);
    keep.push_back(inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  Json items = Json::array();
  for (const auto& item : list.value("items", Json::array())) {
    Json kept = Json::object();
    for (const auto& k : keep)
      if (item.contains(k)) kept[k] = item[k];
    items.push_back(kept);
  }
  return {{"items", items}};
}

// A start or end Google would refuse; "" when it takes it.
std::string TimeProblem(const Json& when, const std::string& which) {
  // When both date and dateTime are present, the date is checked and dateTime is ignored. A date
  // is checked by parsing it as midnight UTC.
  if (!when.is_object() || (!when.contains("date") && !when.contains("dateTime"))) return "Missing " + which + " time.";
  if (when.contains("date")) {
    if (!when["date"].is_string() || !base::ParseRFC3339(when["date"].get<std::string>() + "T00:00:00Z").ok())
      return "Invalid value for: Invalid format: \"" + when["date"].dump() + "\"";
    return "";
  }
  if (!when["dateTime"].is_string()) return "Bad Request";
  const std::string text = when["dateTime"];
  if (base::ParseRFC3339(text).ok()) return "";
  // A dateTime that parses only after "Z" is appended has no offset of its own, so it needs a
  // non-empty timeZone. One with an offset passes as it is.
  if (base::ParseRFC3339(text + "Z").ok()) {
    if (when.value("timeZone", "").empty()) return "Missing time zone definition for " + which + " time.";
    return "";
  }
  return "Invalid value for: Invalid format: \"" + text + "\"";
}

std::string AttendeeProblem(const Json& event) {
  if (!event.contains("attendees")) return "";
  if (!event["attendees"].is_array()) return "Bad Request";
  for (const auto& a : event["attendees"]) {
    const std::string email = a.is_object() ? a.value("email", "") : "";
    const size_t at = email.find('@');
    // Each email needs one '@' that is neither first nor last, and none of space, '<', '>', '"' or
    // ','. An attendee that is not an object has an empty email and fails.
    if (at == std::string::npos || at == 0 || at + 1 == email.size() || email.find_first_of(" <>\",") != std::string::npos)
      return "Invalid attendee email.";
  }
  return "";
}

// Guests without an answer yet are "needsAction".
void MarkGuests(Json& event) {
  if (!event.contains("attendees")) return;
  // Existing responseStatus values are kept, so a patch never resets an answer a guest already
  // gave.
  for (auto& a : event["attendees"])
    if (!a.contains("responseStatus")) a["responseStatus"] = "needsAction";
}

// A count from the query; nullopt when it is not one.
std::optional<size_t> Count(const std::string& text) {
  // Only digit strings of at most nine digits pass, so stoul can neither throw nor overflow;
  // signs, spaces and empty text give nullopt.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoul(text);
}

}  // namespace
}  // namespace calendar_fake

GoogleCalendar::GoogleCalendar(TestHost& host, GoogleAPIs& google) : state_(std::make_shared<State>()) {
  // Seeding goes through AddCalendar, so a test adding an entry with this id replaces the seed.
  AddCalendar({{"kind", "calendar#calendarListEntry"},
               {"etag", "\"1700000000000000\""},
               {"id", "me@example.com"},
               {"summary", "me@example.com"},
               {"timeZone", "Europe/Paris"},
               {"colorId", "14"},
               {"backgroundColor", "#9fe1e7"},
               {"foregroundColor", "#000000"},
               {"selected", true},
               {"accessRole", "owner"},
               {"defaultReminders", Json::array({{{"method", "popup"}, {"minutes", 10}}})},
               {"primary", true}});
  namespace cf = calendar_fake;
  auto st = state_;
  // Every route below runs this shared screen before doing anything else.
  auto screen = google.Screener();

  // The stored calendar a path's id names ("primary" included); null when none.
  auto resolve = [st](const std::string& id) -> Json {
    for (const auto& c : st->calendars)
      if (c.value("id", "") == id || (id == "primary" && c.value("primary", false))) return c;
    return nullptr;
  };

  host.Route("GET", "/calendar/v3/users/me/calendarList", [st, screen](const Request& r) {
    if (auto f = screen(r)) return *f;
    std::lock_guard<std::mutex> lock(st->mu);
    Json list = {{"kind", "calendar#calendarList"},
                 {"etag", "\"p33c9pbq\""},
                 {"nextSyncToken", "CPDAlvWDx4IDEhBtZUBleGFtcGxlLmNvbQ=="},
                 {"items", st->calendars}};
    // Only the "items(...)" form of fields changes the answer.
    if (auto it = r.query.find("fields"); it != r.query.end()) list = cf::ApplyFields(list, it->second);
    return Response::Json(200, list);
  });

  host.Route("GET", "/calendar/v3/calendars/*", [st, screen, resolve](const Request& r) {
    if (auto f = screen(r)) return *f;
    const auto segs = cf::RawSegments(r.target);
    // Only .../{calendar}/events is served here; any other path under calendars is a 404.
    if (segs.size() != 2 || segs[1] != "events") return cf::NotFound();
    std::lock_guard<std::mutex> lock(st->mu);
    const Json calendar = resolve(segs[0]);
    if (calendar.is_null()) return cf::NotFound();
    auto param = [&](const std::string& k) {
      auto it = r.query.find(k);
      return it == r.query.end() ? std::string() : it->second;
    };
    std::optional<base::Time> min, max;
    // Each bound is optional, but a bound that is present must parse, or the request is a 400.
    for (auto [key, bound] : {std::pair{"timeMin", &min}, std::pair{"timeMax", &max}}) {
      const std::string text = param(key);
      if (text.empty()) continue;
      auto t = base::ParseRFC3339(text);
      if (!t.ok()) return cf::BadRequest("Bad Request");
      *bound = *t;
    }
    const bool single = param("singleEvents") == "true";
    const std::string order = param("orderBy");
    if (!order.empty() && order != "startTime" && order != "updated") return cf::BadRequest("Invalid value for: " + order);
    // Ordering by startTime needs singleEvents=true. Ordering by "updated" is accepted but sorts
    // nothing, so insertion order stands.
    if (order == "startTime" && !single)
      return cf::BadRequest("The requested ordering is not available for the particular query.");
    size_t max_results = 250;
    if (const std::string m = param("maxResults"); !m.empty()) {
      auto n = cf::Count(m);
      // Zero or a non-number is a 400; values above 2500 are clamped to 2500.
      if (!n || *n == 0) return cf::BadRequest("Invalid value '" + m + "'. Values must be within the range: [1, 2500]");
      max_results = std::min<size_t>(*n, 2500);
    }
    size_t from = 0;
    if (const std::string page = param("pageToken"); !page.empty()) {
      auto n = cf::Count(page);
      // The page token is the index of the first event to return, the same index that
      // nextPageToken hands out.
      if (!n) return cf::BadRequest("Invalid page token value.");
      from = *n;
    }

    std::vector<Json> found;
    for (const auto& e : st->events[calendar["id"].get<std::string>()]) {
      auto s = cf::Instant(e.value("start", Json())), en = cf::Instant(e.value("end", Json()));
      // An event is kept when it ends after timeMin and starts before timeMax. A time that does
      // not parse is not filtered by that bound.
      if (min && en && !(*min < *en)) continue;
      if (max && s && !(*s < *max)) continue;
      if (!cf::Matches(e, param("q"))) continue;
      found.push_back(e);
    }
    if (order == "startTime")
      std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
        auto sa = cf::Instant(a.value("start", Json())), sb = cf::Instant(b.value("start", Json()));
        return sa && sb && *sa < *sb;
      });
    Json items = Json::array();
    for (size_t i = from; i < found.size() && items.size() < max_results; ++i) items.push_back(found[i]);
    Json out = {{"kind", "calendar#events"},
                {"etag", "\"p32g9pbq\""},
                {"summary", calendar.value("summary", "")},
                {"description", ""},
                {"updated", "2026-12-15T08:00:00.000Z"},
                {"timeZone", calendar.value("timeZone", "UTC")},
                {"accessRole", calendar.value("accessRole", "owner")},
                {"defaultReminders", calendar.value("defaultReminders", Json::array())},
                {"items", items}};
    // With 3 matches and maxResults=2, the first page returns "2" as its token and the second page
    // returns none.
    if (from + items.size() < found.size()) out["nextPageToken"] = std::to_string(from + items.size());
    return Response::Json(200, out);
  });

  // Inserts an event after checking start, end and attendees, all before taking the lock. Server
  // fields then overwrite anything sent with the same name, so a client-given id is replaced.
  host.Route("POST", "/calendar/v3/calendars/*", [st, screen, resolve](const Request& r) {
    if (auto f = screen(r)) return *f;
    const auto segs = cf::RawSegments(r.target);
    if (segs.size() != 2 || segs[1] != "events") return cf::NotFound();
    Json event = Json::parse(r.body, nullptr, false);
    if (!event.is_object()) return cf::BadRequest("Parse Error");
    for (const char* which : {"start", "end"})
      if (auto problem = cf::TimeProblem(event.value(which, Json()), which); !problem.empty()) return cf::BadRequest(problem);
    if (auto problem = cf::AttendeeProblem(event); !problem.empty()) return cf::BadRequest(problem);
    std::lock_guard<std::mutex> lock(st->mu);
    const Json calendar = resolve(segs[0]);
    if (calendar.is_null()) return cf::NotFound();
    // creator and organizer take the resolved id, so posting to "primary" stores the event under
    // the calendar's real id.
    const std::string cal_id = calendar["id"];
    const std::string id = "ev" + std::to_string(++st->next_id);
    event["kind"] = "calendar#event";
    event["etag"] = "\"3400000000000000\"";
    event["id"] = id;
    event["status"] = "confirmed";
    event["htmlLink"] = "https://www.google.com/calendar/event?eid=" + id;
    event["created"] = "2026-12-15T08:00:00.000Z";
    event["updated"] = "2026-12-15T08:00:00.000Z";
    event["creator"] = {{"email", cal_id}, {"self", true}};
    event["organizer"] = {{"email", cal_id}, {"self", true}};
    event["iCalUID"] = id + "@google.com";
    event["sequence"] = 0;
    event["reminders"] = {{"useDefault", true}};
    event["eventType"] = "default";
    cf::MarkGuests(event);
    st->events[cal_id].push_back(event);
    return Response::Json(200, event);
  });

  host.Route("PATCH", "/calendar/v3/calendars/*", [st, screen, resolve](const Request& r) {
    if (auto f = screen(r)) return *f;
    const auto segs = cf::RawSegments(r.target);
    // The third segment is the event id; the path must be exactly calendar, "events", id.
    if (segs.size() != 3 || segs[1] != "events") return cf::NotFound();
    Json patch = Json::parse(r.body, nullptr, false);
    if (!patch.is_object()) return cf::BadRequest("Parse Error");
    // Only the start and end the patch carries are checked; the merged event is not re-validated.
    for (const char* which : {"start", "end"})
      if (patch.contains(which))
        if (auto problem = cf::TimeProblem(patch[which], which); !problem.empty()) return cf::BadRequest(problem);
    if (auto problem = cf::AttendeeProblem(patch); !problem.empty()) return cf::BadRequest(problem);
    std::lock_guard<std::mutex> lock(st->mu);
    const Json calendar = resolve(segs[0]);
    if (calendar.is_null()) return cf::NotFound();
    for (auto& e : st->events[calendar["id"].get<std::string>()]) {
      if (e.value("id", "") != segs[2]) continue;
      // A shallow merge: each top-level key of the patch replaces the event's member whole, so
      // patching start replaces the entire start object.
      for (auto it = patch.begin(); it != patch.end(); ++it) e[it.key()] = it.value();
      cf::MarkGuests(e);
      // sequence rises by one per patch, counting from 0 when the event has none.
      e["sequence"] = e.value("sequence", 0) + 1;
      e["updated"] = "2026-12-15T09:00:00.000Z";
      return Response::Json(200, e);
    }
    return cf::NotFound();
  });
}

// Replaces any entry with the same id and moves it to the end of the list order.
void GoogleCalendar::AddCalendar(const Json& entry) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& cals = state_->calendars;
  const std::string id = entry.value("id", "");
  cals.erase(std::remove_if(cals.begin(), cals.end(), [&](const Json& c) { return c.value("id", "") == id; }),
             cals.end());
  cals.push_back(entry);
}

void GoogleCalendar::AddEvent(const std::string& calendar_id, const Json& event) {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::string id = calendar_id;
  for (const auto& c : state_->calendars)
    if (calendar_id == "primary" && c.value("primary", false)) id = c.value("id", "");
  state_->events[id].push_back(event);
}

// Builds a complete stored-form timed event on the seeded calendar, with both times in the same
// fixed time zone.
Json GoogleCalendar::TimedEvent(const std::string& id, const std::string& summary, const std::string& start,
                                const std::string& end) {
  return {{"kind", "calendar#event"},
          {"etag", "\"3300000000000000\""},
          {"id", id},
          {"status", "confirmed"},
          {"htmlLink", "https://www.google.com/calendar/event?eid=" + id},
          {"created", "2026-12-01T08:00:00.000Z"},
          {"updated", "2026-12-01T08:00:00.000Z"},
          {"summary", summary},
          {"creator", {{"email", "me@example.com"}, {"self", true}}},
          {"organizer", {{"email", "me@example.com"}, {"self", true}}},
          {"start", {{"dateTime", start}, {"timeZone", "Europe/Paris"}}},
          {"end", {{"dateTime", end}, {"timeZone", "Europe/Paris"}}},
          {"iCalUID", id + "@google.com"},
          {"sequence", 0},
          {"reminders", {{"useDefault", true}}},
          {"eventType", "default"}};
}

std::vector<Json> GoogleCalendar::Events(const std::string& calendar_id) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::string id = calendar_id;
  // "primary" resolves to the flagged calendar just as AddEvent does. A calendar with no events
  // yields an empty vector, and the result is a copy taken under the lock.
  for (const auto& c : state_->calendars)
    if (calendar_id == "primary" && c.value("primary", false)) id = c.value("id", "");
  auto it = state_->events.find(id);
  return it == state_->events.end() ? std::vector<Json>{} : it->second;
}

}  // namespace testhost
