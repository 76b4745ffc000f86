// The Google Calendar tools through the connector server against the test
// host's fake Calendar, with a fixed clock and Europe/Paris as the local
// zone: the ranges asked for, the events answered, the bodies sent, and the
// argument refusals that send nothing.
#include <gtest/gtest.h>

#include <map>

#include "googlemcp/calendar.h"
#include "googlemcp/connector_fixture.h"
#include "googlemcp/server.h"
#include "testhost/google_apis.h"
#include "testhost/google_calendar.h"
#include "testhost/testhost.h"
#include "testhost/wire.h"

namespace googlemcp {
namespace {

using namespace std::chrono_literals;
using testhost::GoogleAPIs;
using testhost::GoogleCalendar;
using testhost::Json;

// Parses an RFC 3339 text with base::ParseRFC3339 and records a non-fatal failure that names the
// text when it is refused. It then builds a system_clock point from the nanoseconds since the
// epoch, so a fraction such as .75 is kept.
std::chrono::system_clock::time_point At(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  // duration_cast brings the nanosecond count down to the clock's own tick, which may be coarser
  // than a nanosecond.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t->UnixNano())));
}

// A target's decoded query.
std::map<std::string, std::string> QueryOf(const std::string& target) {
  // Splits the text after the first '?' on '&', then splits each pair at its first '='. Both sides
  // are decoded with PercentDecode(…, true). A target with no '?' gives an empty map. A key
  // repeated later overwrites the earlier value.
  std::map<std::string, std::string> out;
  size_t q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  size_t start = 0;
  while (start < rest.size()) {
    size_t amp = rest.find('&', start);
    // When no '&' is left, npos makes substr take the rest of the string as the last pair.
    std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    // A pair with no '=' keeps its whole text as the key and maps to "". An empty pair, as in
    // "a&&b", adds the key "".
    out[testhost::PercentDecode(pair.substr(0, eq), true)] =
        eq == std::string::npos ? "" : testhost::PercentDecode(pair.substr(eq + 1), true);
    // Without this break, start would become npos + 1, which wraps to 0, and the loop would rescan
    // the query forever.
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// The fixture starts the host and the Calendar fake, then a calendar connector server. The
// server's clock is the `now` member, its zone is Europe/Paris, and its endpoints are given with a
// trailing slash.
class CalendarTools : public ConnectorFixture {
 protected:
  void SetUp() override {
    StartHost();
    // StartHost's ASSERT returns only from StartHost itself, so SetUp must stop here before it
    // dereferences host or google.
    if (HasFatalFailure()) return;
    // The Calendar fake is built on the host and on the shared GoogleAPIs record, so its requests
    // show up in google->Calls().
    calendar = std::make_unique<GoogleCalendar>(*host, *google);
    ServerOptions options = HostOptions();
    options.endpoints = EndpointsAt(host->URL() + "/");  // the trailing "/" is dropped
    // The lambda reads the member each time the server asks for the time, so a test that assigns
    // `now` between runs moves the server's clock.
    options.now = [this] { return now; };
    options.zone = "Europe/Paris";
    // Called last because the options are moved into the server.
    StartServer("calendar", std::move(options));
  }

  // Returns the newest recorded request. If nothing was recorded, the test fails non-fatally and a
  // default Call comes back, so callers can still read its target without indexing an empty
  // vector.
  GoogleAPIs::Call LastCall() {
    auto calls = google->Calls();
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? GoogleAPIs::Call{} : calls.back();
  }

  // 16:00Z is 17:00+01:00 in Paris in winter, which is the default timeMin most list cases expect.
  std::chrono::system_clock::time_point now = At("2026-12-15T16:00:00Z");
  std::unique_ptr<GoogleCalendar> calendar;
};

// Each case sets the clock, calls list_events and checks the request's path and query, then checks
// that the answer repeats the two times. For example, a now of 16:00Z gives a timeMin of
// 17:00+01:00 and a timeMax seven days later. A now of 12:00:00.75Z in late March gives
// 13:00:00+01:00, which drops the fraction, and its week-later end falls after the change to
// summer time, so it reads 14:00+02:00. For maxResults, 500 is capped to 100, -3 is raised to 1,
// and 0 or a string gives 50.
TEST_F(CalendarTools, ListEventsAsksForTheRange) {
  // path is compared up to the '?'. query holds every other member the request must carry, and the
  // loop adds the two fixed ones.
  struct Case {
    const char* name;
    std::string now;
    Json args;
    std::string path;
    std::map<std::string, std::string> query;  // beside singleEvents and orderBy
  } cases[] = {
      {"no arguments: now to a week later, in the local zone", "2026-12-15T16:00:00Z", Json::object(),
       "/calendar/v3/calendars/primary/events",
       {{"timeMin", "2026-12-15T17:00:00+01:00"}, {"timeMax", "2026-12-22T17:00:00+01:00"}, {"maxResults", "50"}}},
      {"the default end takes the local offset of its own day", "2027-03-25T12:00:00.75Z", Json::object(),
       "/calendar/v3/calendars/primary/events",
       {{"timeMin", "2027-03-25T13:00:00+01:00"}, {"timeMax", "2027-04-01T14:00:00+02:00"}, {"maxResults", "50"}}},
      {"a date is midnight UTC, the end a week later", "2026-12-15T16:00:00Z", {{"timeMin", "2026-12-20"}},
       "/calendar/v3/calendars/primary/events",
       {{"timeMin", "2026-12-20T00:00:00Z"}, {"timeMax", "2026-12-27T00:00:00Z"}, {"maxResults", "50"}}},
      {"a time keeps its offset and loses its fraction", "2026-12-15T16:00:00Z",
       {{"timeMin", "2026-12-15T08:30:00.250-05:00"}, {"timeMax", " 2026-12-16 "}}, "/calendar/v3/calendars/primary/events",
       {{"timeMin", "2026-12-15T08:30:00-05:00"}, {"timeMax", "2026-12-16T00:00:00Z"}, {"maxResults", "50"}}},
      {"an end before the start is Google's to judge", "2026-12-15T16:00:00Z",
       {{"timeMin", "2026-12-20T00:00:00Z"}, {"timeMax", "2026-12-01T00:00:00Z"}},
       "/calendar/v3/calendars/primary/events",
       {{"timeMin", "2026-12-20T00:00:00Z"}, {"timeMax", "2026-12-01T00:00:00Z"}, {"maxResults", "50"}}},
      {"500 gives 100, the words go in q", "2026-12-15T16:00:00Z", {{"maxResults", 500}, {"query", " stand up "}},
       "/calendar/v3/calendars/primary/events",
       {{"timeMin", "2026-12-15T17:00:00+01:00"},
        {"timeMax", "2026-12-22T17:00:00+01:00"},
        {"maxResults", "100"},
        {"q", "stand up"}}},
      {"-3 gives 1, a calendar id with a slash stays one segment", "2026-12-15T16:00:00Z",
       {{"maxResults", -3}, {"calendarId", "team/room@example.com"}}, "/calendar/v3/calendars/team%2Froom@example.com/events",
       {{"timeMin", "2026-12-15T17:00:00+01:00"}, {"timeMax", "2026-12-22T17:00:00+01:00"}, {"maxResults", "1"}}},
      {"0 and a string give 50", "2026-12-15T16:00:00Z", {{"maxResults", 0}, {"calendarId", " "}},
       "/calendar/v3/calendars/primary/events",
       {{"timeMin", "2026-12-15T17:00:00+01:00"}, {"timeMax", "2026-12-22T17:00:00+01:00"}, {"maxResults", "50"}}},
      {"a string count is absent", "2026-12-15T16:00:00Z", {{"maxResults", "5"}},
       "/calendar/v3/calendars/primary/events",
       {{"timeMin", "2026-12-15T17:00:00+01:00"}, {"timeMax", "2026-12-22T17:00:00+01:00"}, {"maxResults", "50"}}},
  };
  // Registers the calendar whose id holds a slash, so the case that names it lists from a calendar
  // the fake knows.
  calendar->AddCalendar({{"id", "team/room@example.com"}, {"summary", "Room"}, {"timeZone", "UTC"}, {"accessRole", "reader"}});
  for (const auto& c : cases) {
    // Each case runs at its own instant, so the clock is set before the tool runs.
    now = At(c.now);
    auto [text, is_error] = Run("list_events", c.args);
    ASSERT_FALSE(is_error) << c.name << ": " << text;
    const std::string target = LastCall().target;
    // A '/' in a calendar id must arrive as %2F, so the id stays one path segment.
    EXPECT_EQ(target.substr(0, target.find('?')), c.path) << c.name;
    auto want = c.query;
    // singleEvents=true and orderBy=startTime are sent with every list request, whatever the
    // arguments.
    want["singleEvents"] = "true";
    want["orderBy"] = "startTime";
    // The maps are compared whole, so a member that is missing or extra fails the case, not only a
    // wrong value.
    EXPECT_EQ(QueryOf(target), want) << c.name;
    // The answer echoes the two times sent.
    Json got = Json::parse(text);
    // The times in the answer are the exact strings sent, offset included, not values rebuilt from
    // them.
    EXPECT_EQ(got["from"], want["timeMin"]) << c.name;
    EXPECT_EQ(got["to"], want["timeMax"]) << c.name;
    // No events are stored in these calendars, so events is an empty array rather than a missing
    // member.
    EXPECT_EQ(got["events"], Json::array()) << c.name;
  }
}

// Stores a full timed event, a bare all-day event and a past event, then checks the exact text
// list_events returns over the default week.
TEST_F(CalendarTools, ListedEventsAreCompactRecords) {
  Json full = GoogleCalendar::TimedEvent("e1", "Planning", "2026-12-16T09:00:00+01:00", "2026-12-16T10:00:00+01:00");
  // 5000 bytes, so the record keeps the first 2000 and its note counts the other 3000.
  full["description"] = std::string(5000, 'd');
  full["location"] = "Room 4 <north>";
  // The first guest's displayName has no place in the record and is dropped. The second guest
  // carries only an email.
  full["attendees"] = Json::array({{{"email", "ann@example.com"}, {"responseStatus", "accepted"}, {"displayName", "Ann"}},
                                   {{"email", "bob@example.com"}}});
  calendar->AddEvent("primary", full);
  // An event with only an id and dates, so its record shows nothing but id, start and end.
  calendar->AddEvent("primary", {{"id", "e2"}, {"start", {{"date", "2026-12-17"}}}, {"end", {{"date", "2026-12-18"}}}});
  // This event ends before the fixture's now, outside the default range, so it must not appear in
  // the answer.
  calendar->AddEvent("primary", GoogleCalendar::TimedEvent("e0", "Past", "2026-12-01T09:00:00Z", "2026-12-01T10:00:00Z"));

  auto [text, is_error] = Run("list_events", Json::object());
  ASSERT_FALSE(is_error) << text;
  // The record's members in their order (all but id left out when empty),
  // Google's own objects by key, the result's members by key.
  const std::string cut = std::string(2000, 'd') + "\\n…[cut: 3000 more bytes]";
  // The exact text also pins two-space indentation, '<' written unescaped, an organizer and status
  // that come from the fake, and range members in key order after events.
  EXPECT_EQ(text,
            "{\n  \"events\": [\n"
            "    {\n      \"id\": \"e1\",\n      \"summary\": \"Planning\",\n      \"description\": \"" + cut + "\",\n"
            "      \"location\": \"Room 4 <north>\",\n"
            "      \"start\": {\n        \"dateTime\": \"2026-12-16T09:00:00+01:00\",\n        \"timeZone\": \"Europe/Paris\"\n      },\n"
            "      \"end\": {\n        \"dateTime\": \"2026-12-16T10:00:00+01:00\",\n        \"timeZone\": \"Europe/Paris\"\n      },\n"
            "      \"status\": \"confirmed\",\n"
            "      \"htmlLink\": \"https://www.google.com/calendar/event?eid=e1\",\n"
            "      \"attendees\": [\n"
            "        {\n          \"email\": \"ann@example.com\",\n          \"responseStatus\": \"accepted\"\n        },\n"
            "        {\n          \"email\": \"bob@example.com\"\n        }\n      ],\n"
            "      \"organizer\": {\n        \"email\": \"me@example.com\",\n        \"self\": true\n      }\n"
            "    },\n"
            "    {\n      \"id\": \"e2\",\n"
            "      \"start\": {\n        \"date\": \"2026-12-17\"\n      },\n"
            "      \"end\": {\n        \"date\": \"2026-12-18\"\n      }\n    }\n  ],\n"
            "  \"from\": \"2026-12-15T17:00:00+01:00\",\n"
            "  \"timeZone\": \"Europe/Paris\",\n"
            "  \"to\": \"2026-12-22T17:00:00+01:00\"\n}");
}

// Besides the added entry, the fake already lists the account's own primary calendar. The added
// entry's kind and colorId are absent from the answer.
TEST_F(CalendarTools, ListCalendars) {
  calendar->AddCalendar({{"kind", "calendar#calendarListEntry"},
                         {"id", "en.german#holiday@group.v.calendar.google.com"},
                         {"summary", "Holidays in Germany"},
                         {"timeZone", "Europe/Berlin"},
                         {"accessRole", "reader"},
                         {"colorId", "8"}});
  auto [text, is_error] = Run("list_calendars", Json::object());
  ASSERT_FALSE(is_error) << text;
  // fields is the only query member and names the five members each calendar record may have.
  EXPECT_EQ(QueryOf(LastCall().target), (std::map<std::string, std::string>{
                                            {"fields", "items(id,summary,primary,timeZone,accessRole)"}}));
  // The primary calendar comes first with primary:true. The added calendar has no primary member
  // at all.
  EXPECT_EQ(text,
            "{\n  \"calendars\": [\n"
            "    {\n      \"id\": \"me@example.com\",\n      \"summary\": \"me@example.com\",\n      \"primary\": true,\n"
            "      \"timeZone\": \"Europe/Paris\",\n      \"accessRole\": \"owner\"\n    },\n"
            "    {\n      \"id\": \"en.german#holiday@group.v.calendar.google.com\",\n"
            "      \"summary\": \"Holidays in Germany\",\n      \"timeZone\": \"Europe/Berlin\",\n"
            "      \"accessRole\": \"reader\"\n    }\n  ]\n}");
}

// Calls EventTime and ParseRangeTime directly. EventTime takes a date, a time with an offset, or a
// local time together with a zone. ParseRangeTime takes no local time.
TEST(CalendarTimes, TimesAgentsWrite) {
  struct Case {
    std::string value;
    std::string zone;
    Json sent;  // null when refused
  } cases[] = {
      {"2026-12-01", "", {{"date", "2026-12-01"}}},
      {"2026-12-01", "Europe/Paris", {{"date", "2026-12-01"}}},
      {"2026-12-01T15:00:00+01:00", "", {{"dateTime", "2026-12-01T15:00:00+01:00"}}},
      {"2026-12-01T15:00:00.5Z", "Europe/Paris", {{"dateTime", "2026-12-01T15:00:00.5Z"}, {"timeZone", "Europe/Paris"}}},
      {"2026-12-01T15:00:00", "Europe/Paris", {{"dateTime", "2026-12-01T15:00:00"}, {"timeZone", "Europe/Paris"}}},
      {"2026-12-01T15:00:00", "", nullptr},
      {"2026-12-01T15:00", "Europe/Paris", nullptr},
      {"2026-02-29", "", nullptr},
      {"2026-12-1", "", nullptr},
      {"tomorrow 3pm", "Europe/Paris", nullptr},
  };
  for (const auto& c : cases) {
    // EventTime adds timeZone only to dateTime values when a zone is given; a date stays {date}
    // even with a zone. The .5 fraction is kept as written.
    auto got = EventTime(c.value, c.zone);
    if (c.sent.is_null()) {
      ASSERT_FALSE(got.ok()) << c.value;
      // Every refusal has this one message. Tool callers put the argument name in front of it, as
      // the refusal test shows.
      EXPECT_EQ(got.error().Message(), "an RFC 3339 time, a local time with timeZone, or a YYYY-MM-DD date") << c.value;
    } else {
      ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Message();
      // Compares base::json's dump with nlohmann's dump as strings, so both must agree on member
      // order and spacing.
      EXPECT_EQ(base::json::Dump(*got), c.sent.dump()) << c.value;
    }
  }

  // The default ParseRangeTime returns for empty text, shown through the same FormatSeconds as the
  // parsed values.
  const base::Time dflt = base::Time::FromUnix(1000);
  struct RangeCase {
    std::string text;
    std::string shown;  // "" when refused
  } ranges[] = {
      {"", dflt.FormatSeconds()},
      {"2028-02-29", "2028-02-29T00:00:00Z"},
      {"2026-12-15T10:00:00.123456789+05:30", "2026-12-15T10:00:00+05:30"},
      {"2026-02-29", ""},
      {"2026-12-15T10:00:00", ""},
      {"2026-12-15 10:00:00Z", ""},
  };
  for (const auto& r : ranges) {
    // A date becomes midnight UTC. The leap day is valid in 2028 and refused in 2026. A time with
    // no offset, or with a space in place of 'T', is refused.
    auto got = ParseRangeTime(r.text, dflt);
    if (r.shown.empty()) {
      ASSERT_FALSE(got.ok()) << r.text;
      EXPECT_EQ(got.error().Message(), "an RFC 3339 time or a YYYY-MM-DD date") << r.text;
    } else {
      ASSERT_TRUE(got.ok()) << r.text;
      // FormatSeconds writes whole seconds and keeps the offset, so .123456789+05:30 comes out as
      // +05:30 with no fraction.
      EXPECT_EQ(got->FormatSeconds(), r.shown) << r.text;
    }
  }
}

// Case two keeps the padded summary and the empty description, drops the non-string location, and
// trims start. It puts timeZone on both times, even the end that has its own offset. Each guest is
// reduced to an address, and the empty and numeric guests are dropped. Case three takes the guests
// from one comma-separated text, and notifyGuests "true", a string, still leaves sendUpdates at
// none.
TEST_F(CalendarTools, CreatedEvents) {
  struct Case {
    const char* name;
    Json args;
    Json body;            // what Google got
    std::string updates;  // sendUpdates
  } cases[] = {
      {"an all-day event",
       {{"summary", "Holiday"}, {"start", "2026-12-24"}, {"end", "2026-12-27"}},
       {{"summary", "Holiday"}, {"start", {{"date", "2026-12-24"}}}, {"end", {{"date", "2026-12-27"}}}},
       "none"},
      {"texts as given, a local time with its zone, guests as bare addresses",
       {{"summary", "  Review  "},
        {"description", ""},
        {"location", 7},
        {"start", " 2026-12-01T15:00:00 "},
        {"end", "2026-12-01T16:00:00+01:00"},
        {"timeZone", "Europe/Paris"},
        {"attendees", Json::array({"\"Berg, Ann\" <ann@example.com>", " bob@example.com ", "", 3})},
        {"notifyGuests", true}},
       {{"summary", "  Review  "},
        {"description", ""},
        {"start", {{"dateTime", "2026-12-01T15:00:00"}, {"timeZone", "Europe/Paris"}}},
        {"end", {{"dateTime", "2026-12-01T16:00:00+01:00"}, {"timeZone", "Europe/Paris"}}},
        {"attendees", Json::array({{{"email", "ann@example.com"}}, {{"email", "bob@example.com"}}})}},
       "all"},
      {"an empty title counts, guests in one text, \"true\" is not true",
       {{"summary", ""},
        {"start", "2026-12-01T15:00:00Z"},
        {"end", "2026-12-01T15:30:00Z"},
        {"attendees", "Cy Lee <cy@example.com>, dee@example.com"},
        {"notifyGuests", "true"}},
       {{"summary", ""},
        {"start", {{"dateTime", "2026-12-01T15:00:00Z"}}},
        {"end", {{"dateTime", "2026-12-01T15:30:00Z"}}},
        {"attendees", Json::array({{{"email", "cy@example.com"}}, {{"email", "dee@example.com"}}})}},
       "none"},
  };
  for (const auto& c : cases) {
    auto [text, is_error] = Run("create_event", c.args);
    ASSERT_FALSE(is_error) << c.name << ": " << text;
    auto call = LastCall();
    // Every create sends a POST to the primary calendar, since none of these cases names a
    // calendar.
    EXPECT_EQ(call.method, "POST") << c.name;
    EXPECT_EQ(call.target.substr(0, call.target.find('?')), "/calendar/v3/calendars/primary/events") << c.name;
    // sendUpdates is the only query member: "all" only when notifyGuests is the boolean true,
    // "none" otherwise.
    EXPECT_EQ(QueryOf(call.target), (std::map<std::string, std::string>{{"sendUpdates", c.updates}})) << c.name;
    // The body is compared after parsing, so spacing and member order don't matter. A member that
    // is missing or extra, such as location or a top-level timeZone, does.
    EXPECT_EQ(Json::parse(call.body), c.body) << c.name;
    Json got = Json::parse(text);
    EXPECT_EQ(got["status"], "created") << c.name;
    // The answer's id must match the event the fake stored last, which is this case's event.
    EXPECT_EQ(got["event"]["id"], calendar->Events("primary").back()["id"]) << c.name;
    // The organizer is filled in for the connected account, so the answer is the stored event and
    // not the body that was sent.
    EXPECT_EQ(got["event"]["organizer"], Json({{"email", "me@example.com"}, {"self", true}})) << c.name;
  }
  // Guests come back with their answer.
  Json guests = Json::parse(Run("create_event", cases[1].args).first)["event"]["attendees"];
  EXPECT_EQ(guests[0], Json({{"email", "ann@example.com"}, {"responseStatus", "needsAction"}}));
}

// The event id holds a '/' and a space, and the calendar id a '/', so both path segments need
// encoding.
TEST_F(CalendarTools, ChangedEvents) {
  Json event = GoogleCalendar::TimedEvent("a/b c", "Sync", "2026-12-16T09:00:00Z", "2026-12-16T09:30:00Z");
  event["attendees"] = Json::array({{{"email", "ann@example.com"}, {"responseStatus", "accepted"}}});
  calendar->AddCalendar({{"id", "team/room"}, {"summary", "Room"}, {"timeZone", "UTC"}, {"accessRole", "writer"}});
  calendar->AddEvent("team/room", event);

  // eventId is trimmed. attendees "" means no guests and is sent as an empty array, the only
  // member in the PATCH body.
  Json got = RunJSON("update_event", {{"calendarId", "team/room"}, {"eventId", " a/b c "}, {"attendees", ""}});
  auto call = LastCall();
  EXPECT_EQ(call.method, "PATCH");
  // '/' becomes %2F and ' ' becomes %20 in both ids. sendUpdates defaults to none when
  // notifyGuests is not given.
  EXPECT_EQ(call.target, "/calendar/v3/calendars/team%2Froom/events/a%2Fb%20c?sendUpdates=none");
  // Raw body text: compact JSON holding only the changed member.
  EXPECT_EQ(call.body, R"({"attendees":[]})");
  EXPECT_EQ(got["status"], "updated");
  EXPECT_FALSE(got["event"].contains("attendees"));  // every guest removed
  EXPECT_EQ(got["event"]["summary"], "Sync");          // the rest as it was

  // Only the end changes, to an all-day date, and notifyGuests true switches sendUpdates to all.
  got = RunJSON("update_event",
                {{"calendarId", "team/room"}, {"eventId", "a/b c"}, {"end", "2026-12-16"}, {"notifyGuests", true}});
  EXPECT_EQ(LastCall().body, R"({"end":{"date":"2026-12-16"}})");
  EXPECT_EQ(QueryOf(LastCall().target).at("sendUpdates"), "all");
  EXPECT_EQ(got["event"]["end"], Json({{"date", "2026-12-16"}}));

  // With no calendarId the request goes to primary, where "nope" is unknown. The fake's 404 comes
  // back as error text with its status and reason.
  EXPECT_EQ(Run("update_event", {{"eventId", "nope"}, {"summary", "x"}}),
            (std::pair<std::string, bool>{"Google answered 404: Not Found", true}));
}

// Each tool refuses bad arguments with error text before any request. The last check proves that
// no case reached a fake.
TEST_F(CalendarTools, ArgumentRefusalsSendNothing) {
  // The EventTime message, which create_event and update_event put after the argument name.
  const std::string time_cause = "an RFC 3339 time, a local time with timeZone, or a YYYY-MM-DD date";
  struct Case {
    const char* tool;
    Json args;
    std::string text;
  } cases[] = {
      {"list_events", {{"timeMin", "tomorrow"}}, "timeMin: an RFC 3339 time or a YYYY-MM-DD date"},
      {"list_events", {{"timeMin", "2026-12-15T10:00:00"}}, "timeMin: an RFC 3339 time or a YYYY-MM-DD date"},
      {"list_events", {{"timeMax", "2026-02-30"}}, "timeMax: an RFC 3339 time or a YYYY-MM-DD date"},
      {"create_event", {{"summary", "x"}, {"start", "2026-12-01T15:00:00"}, {"end", "2026-12-01"}},
       "start: " + time_cause},
      {"create_event", {{"summary", "x"}, {"start", "2026-12-01"}, {"end", "2026-13-01"}}, "end: " + time_cause},
      {"create_event",
       {{"summary", "x"}, {"start", "2026-12-01"}, {"end", "2026-12-02"}, {"attendees", Json::array({"ann@example.com", "Ann \"A\""})}},
       R"(attendees: "Ann \"A\"" is not an email)"},
      {"create_event", {{"summary", "x"}, {"start", "2026-12-01"}, {"end", "2026-12-02"}, {"attendees", "team: a@x.org, b@x.org;"}},
       R"(attendees: "team: a@x.org" is not an email)"},
      {"create_event", {{"start", "2026-12-01"}, {"end", "2026-12-02"}}, "summary, start and end are required"},
      {"create_event", {{"summary", 5}, {"start", "2026-12-01"}, {"end", "2026-12-02"}},
       "summary, start and end are required"},
      {"create_event", {{"summary", "x"}, {"start", "2026-12-01"}, {"end", " "}}, "summary, start and end are required"},
      {"update_event", {{"eventId", " "}, {"summary", "x"}}, "eventId is required"},
      {"update_event", {{"summary", "x"}}, "eventId is required"},
      {"update_event", {{"eventId", "e1"}}, "nothing to change"},
      {"update_event", {{"eventId", "e1"}, {"timeZone", "Europe/Paris"}, {"notifyGuests", true}, {"start", ""}},
       "nothing to change"},
      {"update_event", {{"eventId", "e1"}, {"start", "noon"}}, "start: " + time_cause},
  };
  for (const auto& c : cases) {
    // Compares the text and the isError flag together, and prints the tool and its arguments on a
    // mismatch.
    EXPECT_EQ(Run(c.tool, c.args), (std::pair<std::string, bool>{c.text, true})) << c.tool << " " << c.args.dump();
  }
  // The record covers every fake on the host, so this one check shows that none of the refusals
  // sent a request.
  EXPECT_TRUE(google->Calls().empty());
}

// Posts a raw tools/list request straight to ServeConnector, because the body is parsed twice:
// once sorted and once in the server's own order.
TEST_F(CalendarTools, ToolList) {
  Json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  // Connector id "c1", the same as kConnector, which the fixture's lookup accepts.
  const std::string body = server->ServeConnector({}, "POST", req.dump(), false, "c1").Body;
  Json tools = Json::parse(body)["result"]["tools"];
  // Property order as the server writes it.
  const auto ordered = nlohmann::ordered_json::parse(body)["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  // Each tool description names the connected account's calendar.
  const std::string c = "me@example.com's Google Calendar";
  struct Want {
    std::string name;
    bool read_only;
    std::string description;
    std::vector<std::string> properties;
    // null when the schema should have no required member at all, since value("required", Json())
    // yields null when it is absent.
    Json required;
  } want[] = {
      {"list_calendars", true,
       "List the calendars in " + c + " (id, name, time zone, whether it is the primary one).", {}, nullptr},
      {"list_events", true,
       "List events in " + c + " between two times (default: the next 7 days), recurring events expanded, in start order.",
       {"calendarId", "timeMin", "timeMax", "query", "maxResults"}, nullptr},
      {"create_event", false, "Create an event in " + c + ". The user is asked before it is created.",
       {"calendarId", "summary", "description", "location", "start", "end", "timeZone", "attendees", "notifyGuests"},
       Json::array({"summary", "start", "end"})},
      {"update_event", false,
       "Change an event in " + c + ": only the fields given change. The user is asked before it is changed.",
       {"calendarId", "summary", "description", "location", "start", "end", "timeZone", "attendees", "notifyGuests",
        "eventId"},
       Json::array({"eventId"})},
  };
  // tools/list returns the tools in this fixed order, so each entry is matched by index.
  for (size_t i = 0; i < 4; ++i) {
    const Json& t = tools[i];
    EXPECT_EQ(t["name"], want[i].name);
    EXPECT_EQ(t["description"], want[i].description);
    // readOnlyHint follows the tool: true for the two list tools and false for the two that write.
    // openWorldHint is true for all four.
    EXPECT_EQ(t["annotations"], Json({{"readOnlyHint", want[i].read_only}, {"openWorldHint", true}})) << want[i].name;
    std::vector<std::string> props;
    // update_event has create_event's nine properties in the same order, then eventId last.
    for (const auto& [k, v] : ordered[i]["inputSchema"]["properties"].items()) props.push_back(k);
    EXPECT_EQ(props, want[i].properties) << want[i].name;
    EXPECT_EQ(t["inputSchema"].value("required", Json()), want[i].required) << want[i].name;
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
  }
  // tools[3] is update_event. Its property schemas are checked in full for the ones the
  // descriptions above do not cover.
  const Json& props = tools[3]["inputSchema"]["properties"];
  EXPECT_EQ(props["attendees"], Json({{"type", "array"}, {"description", "Guest emails."}, {"items", {{"type", "string"}}}}));
  EXPECT_EQ(props["notifyGuests"]["type"], "boolean");
  EXPECT_EQ(props["calendarId"]["description"], "The calendar id; \"primary\" (default) is the account's own.");
  EXPECT_EQ(props["start"]["description"],
            "RFC 3339 time (2026-12-01T15:00:00+01:00, or with timeZone 2026-12-01T15:00:00) or a date (2026-12-01) "
            "for an all-day event.");
  // end shares start's description word for word.
  EXPECT_EQ(props["end"]["description"], props["start"]["description"]);
  EXPECT_EQ(props["timeZone"]["description"], "IANA time zone for start/end without an offset, e.g. Europe/Paris.");
  // tools[1] is list_events.
  const Json& list = tools[1]["inputSchema"]["properties"];
  EXPECT_EQ(list["maxResults"], Json({{"type", "integer"}, {"description", "How many, 1-100 (default 50)."}}));
  EXPECT_EQ(list["calendarId"]["description"], "The calendar id; \"primary\" (default).");
  EXPECT_EQ(list["timeMin"]["description"], "Start of the range, RFC 3339 (default now).");
  EXPECT_EQ(list["timeMax"]["description"], "End of the range, RFC 3339 (default 7 days after timeMin).");
  EXPECT_EQ(list["query"]["description"], "Only events with these words.");
  // list_calendars takes no arguments: empty properties, no required member.
  EXPECT_EQ(tools[0]["inputSchema"], Json({{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}));

  // ToolNames splits a service's tools by whether they only read. The names come back sorted,
  // unlike the order tools/list uses.
  EXPECT_EQ(ToolNames("calendar", true), (std::vector<std::string>{"list_calendars", "list_events"}));
  EXPECT_EQ(ToolNames("calendar", false), (std::vector<std::string>{"create_event", "update_event"}));
}

}  // namespace
}  // namespace googlemcp
