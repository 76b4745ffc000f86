// Google Calendar's REST API on the test host, behind the Gmail fake's call
// record and scripted failures (every route runs its screener first).
//
//   testhost::GoogleAPIs google(*host);
//   testhost::GoogleCalendar calendar(*host, google);
//   calendar.AddEvent("primary", testhost::GoogleCalendar::TimedEvent("e1", "Standup",
//                                                                    "2026-12-16T09:00:00Z", "2026-12-16T09:15:00Z"));
//
// Routes, in Google's wire format:
//   GET   /calendar/v3/users/me/calendarList      the calendars; "fields" of the
//                                                 form items(a,b,…) keeps only those members
//   GET   /calendar/v3/calendars/{id}/events      the events overlapping [timeMin, timeMax),
//                                                 by start, matching q, at most maxResults
//                                                 (with nextPageToken/pageToken); orderBy
//                                                 startTime needs singleEvents true
//   POST  /calendar/v3/calendars/{id}/events      stores a new event and answers it
//   PATCH /calendar/v3/calendars/{id}/events/{e}  replaces the members given
// A calendar id is one path segment, percent-decoded ("a%2Fb" is the id
// "a/b"); "primary" names the primary calendar. Unknown calendars and
// events answer Google's 404.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testhost/google_apis.h"
#include "testhost/testhost.h"

namespace testhost {

class GoogleCalendar {
 public:
  // Starts with one primary calendar, "me@example.com" in Europe/Paris.
  GoogleCalendar(TestHost& host, GoogleAPIs& google);

  // A calendar list entry in the API's form ({id, summary, timeZone,
  // accessRole, primary, …}); replaces one of the same id.
  void AddCalendar(const Json& entry);
  // An event resource added to the calendar (an id or "primary").
  void AddEvent(const std::string& calendar_id, const Json& event);
  // A confirmed event from `start` to `end` (RFC 3339 times).
  static Json TimedEvent(const std::string& id, const std::string& summary, const std::string& start,
                         const std::string& end);
  // The calendar's events as stored, created and changed ones included.
  std::vector<Json> Events(const std::string& calendar_id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testhost
