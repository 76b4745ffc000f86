// The routine schedule grammar with a fixed clock and zone: the schedule
// object to its rule and first run or to the error text; daylight-saving
// gaps and repeats; and where this computer's zone is read from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/json_encode.h"
#include "chatbridge/routine_schedule.h"
#include "chatbridge/tool_test_util.h"
#include "testutil/temp_dir.h"

namespace chatbridge {
namespace {

using base::json::Value;
using testing::Canon;
using testing::J;

// Turns a table's RFC 3339 text into an instant; the offset written in the text fixes that
// instant, so rows need not be in Bangkok's offset.
base::Time At(const std::string& rfc3339) { return *base::ParseRFC3339(rfc3339); }

TEST(RoutineSchedule, ScheduleBecomesRuleAndFirstRunOrTheReason) {
  Zone bangkok = LocateZone("Asia/Bangkok");  // +07:00, no daylight saving
  ASSERT_TRUE(bangkok);
  struct Case {
    std::string name;
    std::string schedule;
    std::string now;        // in Bangkok
    std::string want_rule;  // with "tz", or
    std::string want_first;
    std::string want_error;
  };
  // 10:17:45 on a Wednesday, Bangkok time; most rows count their first run from here.
  const std::string wed = "2026-04-01T10:17:45+07:00";  // a Wednesday
  // Rows worth tracing. "every" is trimmed and case is ignored. 12am is 00:00 and 12pm is 12:00,
  // which is still ahead of 10:17 today. Out-of-range numbers get the short message, while words
  // or a bare colon get the "like 06:00" form. A time equal to now goes to the next day. Weekdays
  // keep the given order without duplicates (fri = 5, mon = 1). Day 31 skips April's 30 days.
  // Hours add 2 to now cut to the minute: 10:17:45 becomes 12:17:00, while "at" is ignored but
  // still checked.
  const Case cases[] = {
      {"daily at 6am", R"({"every":" Daily ","at":"6am"})", wed, R"({"type":"every_n_days","n":1})",
       "2026-04-02T06:00:00+07:00"},
      {"12am is midnight", R"({"every":"day","at":"12am"})", wed, R"({"type":"every_n_days","n":1})",
       "2026-04-02T00:00:00+07:00"},
      {"12pm is noon, today", R"({"every":"day","at":"12pm","interval":2})", wed, R"({"type":"every_n_days","n":2})",
       "2026-04-01T12:00:00+07:00"},
      {"12:30 PM", R"({"every":"days","at":"12:30 PM"})", wed, R"({"type":"every_n_days","n":1})",
       "2026-04-01T12:30:00+07:00"},
      {"0am", R"({"every":"day","at":"0am"})", wed, "", "", R"(at "0am" is not a time of day)"},
      {"13pm", R"({"every":"day","at":"13pm"})", wed, "", "", R"(at "13pm" is not a time of day)"},
      {"6:60", R"({"every":"day","at":"6:60"})", wed, "", "", R"(at "6:60" is not a time of day)"},
      {"24", R"({"every":"day","at":"24"})", wed, "", "", R"(at "24" is not a time of day)"},
      {"-1", R"({"every":"day","at":"-1"})", wed, "", "", R"(at "-1" is not a time of day)"},
      {"six", R"({"every":"day","at":"six"})", wed, "", "", R"(at "six" is not a time of day like "06:00")"},
      {"a bare colon", R"({"every":"day","at":"6:"})", wed, "", "", R"(at "6:" is not a time of day like "06:00")"},
      {"a day without a time", R"({"every":"day","at":" "})", wed, "", "",
       R"(schedule.at (the time of day, e.g. "06:00") is required for every day)"},
      {"asked at the exact time runs tomorrow", R"({"every":"day","at":"10:17"})", "2026-04-01T10:17:00+07:00",
       R"({"type":"every_n_days","n":1})", "2026-04-02T10:17:00+07:00"},
      {"week: one text, duplicates dropped", R"({"every":"week","on":"fri, mon, fri","at":"9:30"})", wed,
       R"({"type":"weekly_on","weekdays":[5,1]})", "2026-04-03T09:30:00+07:00"},
      {"week: every second", R"({"every":"weekly","on":["FRI","monday"],"at":"9:30","interval":"2"})", wed,
       R"({"type":"weekly_on","weekdays":[5,1],"n":2})", "2026-04-03T09:30:00+07:00"},
      {"week: no days", R"({"every":"week","at":"9:30"})", wed, "", "",
       R"(schedule.on (the days, e.g. ["mon","fri"]) is required for every week)"},
      {"week: no time", R"({"every":"week","on":["mon"]})", wed, "", "",
       R"(schedule.at (the time of day, e.g. "09:30") is required for every week)"},
      {"week: not a day", R"({"every":"week","on":"mon funday","at":"9"})", wed, "", "",
       R"(on: "funday" is not a day name (mon, tue, wed, thu, fri, sat, sun))"},
      {"week: not a name", R"({"every":"week","on":["mon",1],"at":"9"})", wed, "", "",
       R"(on must list day names like ["mon","fri"])"},
      {"weekdays ignore the interval", R"({"every":"weekdays","at":"06:00","interval":3})",
       "2026-04-03T07:00:00+07:00", R"({"type":"weekly_on","weekdays":[1,2,3,4,5]})", "2026-04-06T06:00:00+07:00"},
      {"weekday without a time", R"({"every":"weekday"})", wed, "", "",
       R"(schedule.at (the time of day, e.g. "06:00") is required for every weekday)"},
      {"month: the 31st skips April", R"({"every":"month","day":31,"at":"08:00"})", "2026-04-01T00:00:00+07:00",
       R"({"type":"monthly_on","day":31})", "2026-05-31T08:00:00+07:00"},
      {"month: the day as a text", R"({"every":"monthly","day":" 15 ","at":"8","interval":3})", wed,
       R"({"type":"monthly_on","day":15,"n":3})", "2026-04-15T08:00:00+07:00"},
      {"month: day 0", R"({"every":"month","day":0,"at":"8"})", wed, "", "",
       "schedule.day (1-31) is required for every month"},
      {"month: day 32", R"({"every":"month","day":32,"at":"8"})", wed, "", "",
       "schedule.day (1-31) is required for every month"},
      {"month: no time", R"({"every":"month","day":1})", wed, "", "",
       "schedule.at (the time of day) is required for every month"},
      {"hours: from the whole minute", R"({"every":"hours","interval":2,"at":"9:00"})", wed,
       R"({"type":"custom_interval","every":2,"unit":"hour"})", "2026-04-01T12:17:00+07:00"},
      {"hours: a given time is still checked", R"({"every":"hourly","at":"25"})", wed, "", "",
       R"(at "25" is not a time of day)"},
      {"minutes: a fraction counts as missing", R"({"every":"minutes","interval":2.5})", wed,
       R"({"type":"custom_interval","every":1,"unit":"minute"})", "2026-04-01T10:18:00+07:00"},
      {"minutes: a word counts as missing", R"({"every":"minute","interval":"often"})", wed,
       R"({"type":"custom_interval","every":1,"unit":"minute"})", "2026-04-01T10:18:00+07:00"},
      {"interval 0", R"({"every":"hour","interval":0})", wed, "", "", "schedule.interval must be 1 or more"},
      {"interval -1", R"({"every":"hour","interval":"-1"})", wed, "", "", "schedule.interval must be 1 or more"},
      {"a century of hours is no next run", R"({"every":"hour","interval":100000000})", wed, "", "",
       "the schedule has no next run"},
      {"an unknown unit, as given", R"({"every":" Fortnight"})", wed, "", "",
       R"(schedule.every must be day, weekday, week, month, hour or minutes (got " Fortnight"))"},
      {"every not a text", R"({"every":1})", wed, "", "",
       R"(schedule.every must be day, weekday, week, month, hour or minutes (got ""))"},
      {"not an object", R"("every day")", wed, "", "", R"(schedule must be an object like {"every":"day","at":"06:00"})"},
  };
  // More rows. A fraction or a word as the interval counts as missing and becomes 1, but 0 and -1
  // are errors. 100000000 hours runs past any representable time, giving "no next run". The
  // unknown unit is echoed untrimmed, and a non-text unit is echoed as "".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zone name and the located zone are passed separately; the name is what ends up in the
    // rule as "tz".
    auto got = scheduleToRule(J(c.schedule), "Asia/Bangkok", bangkok, At(c.now));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    Value want = J(c.want_rule);
    // Every rule carries the zone name, so it is added to each expected rule instead of being
    // written in each row.
    want["tz"] = "Asia/Bangkok";
    EXPECT_EQ(got->rule, want);  // members in the order the host reads them
    // FormatSeconds writes the zone's offset, so a Bangkok time ends in +07:00.
    EXPECT_EQ(got->first_run.FormatSeconds(), c.want_first);
  }
}

// Berlin skips 02:00-03:00 on 29 March 2026 and repeats 02:00-03:00 on 25
// October 2026.
TEST(RoutineSchedule, DaylightSavingGapTakesTheInstantAfterItAndARepeatTheEarlierOne) {
  Zone berlin = LocateZone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  // Returns the first run of a daily schedule at the given time, counted from now in Berlin.
  auto first = [&](const char* at, const char* now) {
    auto got = scheduleToRule(Value{{"every", "day"}, {"at", at}}, "Europe/Berlin", berlin, At(now));
    EXPECT_TRUE(got.ok());
    return got.ok() ? got->first_run.FormatSeconds() : "";
  };
  // 02:30 does not exist that night because clocks jump from 02:00 +01:00 to 03:00 +02:00. The
  // first run is 03:00 +02:00, the instant the gap ends.
  EXPECT_EQ(first("02:30", "2026-03-29T00:30:00+01:00"), "2026-03-29T03:00:00+02:00");
  // At 00:30, before the repeated hour, 02:30 will happen twice; the earlier one, still at +02:00,
  // is taken.
  EXPECT_EQ(first("02:30", "2026-10-25T00:30:00+02:00"), "2026-10-25T02:30:00+02:00");
  // After the earlier 02:30 has passed, the repeated one is not taken: the
  // next run is the next day's.
  EXPECT_EQ(first("02:30", "2026-10-25T02:45:00+02:00"), "2026-10-26T02:30:00+01:00");
  // A UTC zone writes Z.
  auto utc = scheduleToRule(J(R"({"every":"day","at":"6"})"), "UTC", LocateZone("UTC"), At("2026-04-01T07:00:00Z"));
  ASSERT_TRUE(utc.ok());
  // A UTC zone is written with Z rather than +00:00.
  EXPECT_EQ(utc->first_run.FormatSeconds(), "2026-04-02T06:00:00Z");
  // Without a zone database the times are UTC's.
  auto none = scheduleToRule(J(R"({"every":"day","at":"6"})"), "UTC", nullptr, At("2026-04-01T07:00:00Z"));
  ASSERT_TRUE(none.ok());
  // A null zone gives the same UTC result, so the name "UTC" alone does not locate anything.
  EXPECT_EQ(none->first_run.FormatSeconds(), "2026-04-02T06:00:00Z");
}

// The given name is trimmed and must be a real zone; failing that, the computer's zone is used,
// and failing that, UTC. The source member reports which of the three was used.
TEST(RoutineSchedule, ZoneIsTheGivenOneThenTheComputersThenUTC) {
  struct Case {
    std::string name;
    std::string text;
    std::string computer;
    std::string want_name, want_source, want_error;
  };
  const Case cases[] = {
      {"given", " Asia/Bangkok ", "Europe/Berlin", "Asia/Bangkok", "given"},
      {"Local is no zone name", "Local", "Europe/Berlin", "", "",
       R"(timezone "Local" is not an IANA zone name (e.g. "Asia/Bangkok", "Europe/London"))"},
      {"an unknown name", "Mars/Olympus", "", "", "",
       R"(timezone "Mars/Olympus" is not an IANA zone name (e.g. "Asia/Bangkok", "Europe/London"))"},
      {"a path is no name", "../../etc/passwd", "", "", "",
       R"(timezone "../../etc/passwd" is not an IANA zone name (e.g. "Asia/Bangkok", "Europe/London"))"},
      {"the computer's", " ", "Europe/Berlin", "Europe/Berlin", "computer"},
      {"neither", "", "", "UTC", "default_utc"},
      {"the computer names no known zone", "", "Nowhere/Else", "UTC", "default_utc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetComputerZone([z = c.computer] { return z; });
    auto got = routineZone(c.text);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->name, c.want_name);
    EXPECT_EQ(got->source, c.want_source);
    // Every successful result has a located zone, even the default UTC.
    EXPECT_TRUE(got->zone);
  }
  SetComputerZone(nullptr);
}

// computerZoneFrom takes, in order, the TZ value, the target of the localtime link and a fallback
// function; the first that names a known zone wins.
TEST(RoutineSchedule, ComputerZoneFromTZThenTheLocaltimeLinkThenTheLocalZone) {
  testutil::TempDir dir;
  const std::string link = dir.path() + "/localtime";
  // The link target is read back as text; the expected name is the part of its path after
  // zoneinfo/.
  std::filesystem::create_symlink("/usr/share/zoneinfo/America/Sao_Paulo", link);
  const std::string target = std::filesystem::read_symlink(link).string();
  auto local = [] { return std::string("Asia/Tokyo"); };
  // A leading colon in TZ is dropped before the name is checked.
  EXPECT_EQ(computerZoneFrom({":Europe/Berlin", target, local}), "Europe/Berlin");
  // "Local" in TZ is not a zone name, so the link is used instead.
  EXPECT_EQ(computerZoneFrom({"Local", target, local}), "America/Sao_Paulo");
  EXPECT_EQ(computerZoneFrom({"", target, local}), "America/Sao_Paulo");
  // An unknown TZ name and a link target outside zoneinfo both fall through to the function.
  EXPECT_EQ(computerZoneFrom({"Nowhere/Else", "/etc/nowhere", local}), "Asia/Tokyo");
  // A function that answers "Local" gives no zone, not an error.
  EXPECT_EQ(computerZoneFrom({"", "", [] { return std::string("Local"); }}), "");
  // With nothing to read, the result is "". In the test above, routineZone turns that into UTC.
  EXPECT_EQ(computerZoneFrom({"", "", nullptr}), "");
}

}  // namespace
}  // namespace chatbridge
