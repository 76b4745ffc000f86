// A Calendar connector through the real corund and the real Claude Code
// against the test host: the invoked run calls list_events through the
// bridge and the events from the fake Calendar reach the model's next
// request; that call asked for the next seven days, written in the zone the
// daemon's TZ names. Then, as any local client sees it, the connector lists
// the four calendar tools, and list_events echoes the range it sent.
#include <chrono>
#include <filesystem>

#include "base/time.h"
#include "global/google_connector_live.h"
#include "testhost/google_apis.h"
#include "testhost/google_calendar.h"

namespace {

using globaltest::GoogleConnectorLive;
using testhost::GoogleAPIs;
using testhost::GoogleCalendar;
using testhost::Json;
using testhost::MessagesAPI;

const std::string kCalendarConnector = "gc-cal-1";

// The query value of `key` in a recorded target, decoded.
std::string CalendarQueryValue(const std::string& target, const std::string& key) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return "";
  const std::string query = target.substr(q + 1);
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    const std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == key) {
      std::string out;
      for (size_t i = eq + 1; i < pair.size(); ++i) {
        if (pair[i] == '+') out += ' ';
        else if (pair[i] == '%' && i + 2 < pair.size()) {
          out += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else out += pair[i];
      }
      return out;
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return "";
}

TEST_F(GoogleConnectorLive, CalendarToolsThroughTheBridgeAndClaudeCode) {
  GoogleAPIs google(*host_);
  GoogleCalendar calendar(*host_, google);
  // An event in the coming week, whatever day this runs.
  const base::Time soon = base::Time::Now().Add(std::chrono::hours(26)).UTC();
  calendar.AddEvent("primary", GoogleCalendar::TimedEvent("ev-lantern", "Lantern festival rehearsal",
                                                          soon.FormatSeconds(),
                                                          soon.Add(std::chrono::hours(1)).FormatSeconds()));
  // The daemon's local zone comes from TZ: India keeps +05:30 all year.
  std::filesystem::create_directories(dir_ + "/xdg");
  Start({{"XDG_CONFIG_HOME", dir_ + "/xdg"}, {"CORUND_GOOGLE_API_URL", host_->URL()}, {"TZ", "Asia/Kolkata"}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(SetSecret(kCalendarConnector, "s-1")) << daemon_->Log();
  Scaffold(Json::array({Connector(kCalendarConnector, "cal-work", "calendar")}));
  if (HasFatalFailure()) return;

  api_->Push(MessagesAPI::ToolTurn("mcp__cal-work__list_events", Json::object()));
  api_->Push(MessagesAPI::TextTurn("One rehearsal tomorrow."));
  const std::string bridge = InvokeCatchingBridge("run-cal-1", "What is on my calendar this week?");
  ASSERT_FALSE(bridge.empty()) << "no agent program carried the bridge URL";

  // The model's request after the tool call holds the event from the fake.
  bool event_seen = false;
  for (const auto& r : host_->Requests())
    if (r.path == "/v1/messages" && r.body.find("tool_result") != std::string::npos &&
        r.body.find("Lantern festival rehearsal") != std::string::npos)
      event_seen = true;
  EXPECT_TRUE(event_seen) << daemon_->Log();

  // That call asked for the next seven days, expanded, by start, 50 at most.
  auto calls = google.Calls();
  ASSERT_FALSE(calls.empty()) << daemon_->Log();
  const std::string target = calls[0].target;
  EXPECT_EQ(target.substr(0, target.find('?')), "/calendar/v3/calendars/primary/events");
  EXPECT_EQ(CalendarQueryValue(target, "singleEvents"), "true");
  EXPECT_EQ(CalendarQueryValue(target, "orderBy"), "startTime");
  EXPECT_EQ(CalendarQueryValue(target, "maxResults"), "50");
  auto min = base::ParseRFC3339(CalendarQueryValue(target, "timeMin"));
  auto max = base::ParseRFC3339(CalendarQueryValue(target, "timeMax"));
  ASSERT_TRUE(min.ok() && max.ok()) << target;
  EXPECT_EQ(max->Sub(*min), std::chrono::hours(24 * 7)) << target;
  EXPECT_LT(std::chrono::abs(base::Time::Now().Sub(*min)), std::chrono::minutes(10)) << target;
  EXPECT_EQ(min->FormatSeconds(), CalendarQueryValue(target, "timeMin")) << "written without a fraction";
  EXPECT_EQ(min->Offset(), 5 * 3600 + 30 * 60) << "written in the daemon's local zone: " << target;
  EXPECT_EQ(max->Offset(), 5 * 3600 + 30 * 60) << target;

  // The connector's tool list.
  // The server as the agent of a live run calls it, with the run's headers.
  HoldRun("run-cal-2");
  if (HasFatalFailure()) return;
  const std::string url = bridge + "/google/" + kCalendarConnector;
  int status = 0;
  Json list = Post(url, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}, &status);
  EXPECT_EQ(status, 200);
  std::vector<std::pair<std::string, bool>> tools;
  for (const auto& t : list["result"]["tools"]) tools.emplace_back(t.value("name", ""), t["annotations"].value("readOnlyHint", false));
  EXPECT_EQ(tools, (std::vector<std::pair<std::string, bool>>{
                       {"list_calendars", true}, {"list_events", true}, {"create_event", false}, {"update_event", false}}))
      << list.dump();

  // list_events without arguments answers the range it sent.
  Json answer = Post(url, ToolCall(2, "list_events", Json::object()));
  auto [text, is_error] = ResultOf(answer);
  ASSERT_FALSE(is_error) << text;
  Json events = Json::parse(text);
  const std::string sent = google.Calls().back().target;
  EXPECT_EQ(events["from"], CalendarQueryValue(sent, "timeMin"));
  EXPECT_EQ(events["to"], CalendarQueryValue(sent, "timeMax"));
  EXPECT_EQ(events["timeZone"], "Europe/Paris");
  ASSERT_EQ(events["events"].size(), 1u) << text;
  EXPECT_EQ(events["events"][0]["summary"], "Lantern festival rehearsal");
}

}  // namespace
