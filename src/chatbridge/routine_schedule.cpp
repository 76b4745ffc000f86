// The routine schedule grammar and the routine's time zone. Wall times
// that a daylight-saving change skips take the first instant after the
// gap; wall times it repeats take the earlier instant.
#include "chatbridge/routine_schedule.h"

#include <date/tz.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"

namespace chatbridge {

namespace {

using base::json::Value;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Beyond these a first run would lie more than a century ahead.
constexpr int64_t kMaxMinutes = 100LL * 366 * 24 * 60;
constexpr int64_t kMaxHours = 100LL * 366 * 24;
// Fifteen days reach every weekday at least twice, so a weekly day set always finds a match even
// when today's time has already passed.
constexpr int kDayScan = 15;     // today and the fourteen days after it
// Any day of the month from 1 to 31 occurs many times within this span, so the month scan finds it
// long before the span ends.
constexpr int kMonthScan = 48;   // this month and the 47 after it

// kAtForm is for text that has no hour:minute shape at all; kAtRange is for numbers that parse but
// fall outside a clock.
const std::string kAtForm = "at %q is not a time of day like \"06:00\"";
const std::string kAtRange = "at %q is not a time of day";

// A decimal integer with an optional sign and nothing else.
std::optional<int64_t> DecimalInteger(std::string_view s) {
  // std::from_chars takes a leading minus but not a plus, so one plus is dropped first: "+7" gives
  // 7, while "+-7", "+", "" and "7x" give none.
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Matching ignores case and surrounding space, so " Weekly " is kWeek; there is no plural-free
// "minutely" spelling.
std::optional<ScheduleKind> KindOf(std::string_view every) {
  static const std::pair<const char*, ScheduleKind> kUnits[] = {
      {"day", ScheduleKind::kDay},         {"days", ScheduleKind::kDay},         {"daily", ScheduleKind::kDay},
      {"weekday", ScheduleKind::kWeekday}, {"weekdays", ScheduleKind::kWeekday}, {"week", ScheduleKind::kWeek},
      {"weeks", ScheduleKind::kWeek},      {"weekly", ScheduleKind::kWeek},      {"month", ScheduleKind::kMonth},
      {"months", ScheduleKind::kMonth},    {"monthly", ScheduleKind::kMonth},    {"hour", ScheduleKind::kHour},
      {"hours", ScheduleKind::kHour},      {"hourly", ScheduleKind::kHour},      {"minute", ScheduleKind::kMinute},
      {"minutes", ScheduleKind::kMinute},
  };
  const std::string key = base::Lower(base::TrimSpace(every));
  for (const auto& [name, kind] : kUnits)
    if (key == name) return kind;
  return std::nullopt;
}

// Sunday is 0, matching the C weekday encoding that firstRun compares against; names match
// regardless of case or surrounding space.
std::optional<int> DayNumber(std::string_view name) {
  static const std::pair<const char*, int> kDays[] = {
      {"sun", 0}, {"sunday", 0},  {"mon", 1},   {"monday", 1},    {"tue", 2},  {"tues", 2},
      {"tuesday", 2}, {"wed", 3}, {"wednesday", 3}, {"thu", 4}, {"thur", 4}, {"thurs", 4},
      {"thursday", 4}, {"fri", 5}, {"friday", 5}, {"sat", 6},  {"saturday", 6},
  };
  const std::string key = base::Lower(base::TrimSpace(name));
  for (const auto& [n, number] : kDays)
    if (key == n) return number;
  return std::nullopt;
}

// Only the day and weekday kinds reach this, in readScheduleKind's missing-time message.
const char* KindName(ScheduleKind kind) { return kind == ScheduleKind::kDay ? "day" : "weekday"; }

// Goes through Unix(), so all the calendar arithmetic below works in whole seconds.
date::sys_seconds Sys(base::Time t) { return date::sys_seconds{seconds{t.Unix()}}; }

// The instant shown at the zone's offset of that instant. Here and below no
// zone (a system without a zone database) counts as UTC.
base::Time ShownIn(date::sys_seconds s, Zone zone) {
  // The offset, in seconds, is the one in force at s itself, so a run landing after a
  // daylight-saving change shows the new offset rather than today's.
  const int32_t offset = zone ? static_cast<int32_t>(zone->get_info(s).offset.count()) : 0;
  return base::Time::FromUnix(s.time_since_epoch().count()).InZone(offset);
}

date::sys_seconds Instant(date::local_seconds wall, Zone zone) {
  if (!zone) return date::sys_seconds{wall.time_since_epoch()};
  // For a wall time that occurs twice, earliest takes the first; for a skipped one the library
  // yields the instant where the gap ends.
  return zone->to_sys(wall, date::choose::earliest);
}

date::local_seconds WallTime(date::sys_seconds at, Zone zone) {
  if (!zone) return date::local_seconds{at.time_since_epoch()};
  return zone->to_local(at);
}

// The test hook set by SetComputerZone, read and written only under ComputerZoneMu; while it is
// empty, the process's own zone is used.
std::function<std::string()>& ComputerZoneOverride() {
  static std::function<std::string()> f;
  return f;
}
std::mutex& ComputerZoneMu() {
  static std::mutex mu;
  return mu;
}

// This computer's zone as the process found it at its first question.
const std::string& ProcessComputerZone() {
  // A function-local static is initialised once and thread-safely, so a later change to TZ or
  // /etc/localtime does not show until the process starts again.
  static const std::string zone = [] {
    ComputerZoneSources sources;
    if (const char* tz = std::getenv("TZ")) sources.tz = tz;
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec) sources.localtime_link = target.string();
    // current_zone throws when the system's zone cannot be determined; that case counts as no
    // name.
    sources.local_zone = []() -> std::string {
      try {
        return std::string(date::current_zone()->name());
      } catch (const std::exception&) {
        return "";
      }
    };
    return computerZoneFrom(sources);
  }();
  return zone;
}

}  // namespace

Zone LocateZone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string computerZoneFrom(const ComputerZoneSources& sources) {
  std::string_view tz = sources.tz;
  // TZ may take the form ":Area/City", so ":Europe/London" is tried as "Europe/London". A value
  // the database does not know, such as a rule string, falls through to the link.
  if (!tz.empty() && tz[0] == ':') tz.remove_prefix(1);
  if (!tz.empty() && tz != "Local" && LocateZone(tz)) return std::string(tz);
  if (auto at = sources.localtime_link.find("zoneinfo/"); at != std::string::npos) {
    // 9 is the length of "zoneinfo/", so "/usr/share/zoneinfo/Asia/Bangkok" gives "Asia/Bangkok".
    std::string name = sources.localtime_link.substr(at + 9);
    if (LocateZone(name)) return name;
  }
  if (sources.local_zone) {
    std::string name = sources.local_zone();
    // "Local" is refused here, as it is for TZ, because it is not a zone name the database can
    // confirm.
    if (!name.empty() && name != "Local" && LocateZone(name)) return name;
  }
  // Empty when none of the three sources names a zone the database knows.
  return "";
}

std::string computerZone() {
  {
    std::lock_guard<std::mutex> lock(ComputerZoneMu());
    // An override's answer is returned even when it is empty. The override runs while the lock is
    // held, so it must not call SetComputerZone.
    if (ComputerZoneOverride()) return ComputerZoneOverride()();
  }
  return ProcessComputerZone();
}

void SetComputerZone(std::function<std::string()> zone) {
  std::lock_guard<std::mutex> lock(ComputerZoneMu());
  ComputerZoneOverride() = std::move(zone);
}

base::Result<RoutineZone> routineZone(std::string_view text) {
  const std::string_view name = base::TrimSpace(text);
  if (!name.empty()) {
    // "Local" is refused without a lookup; the error quotes the trimmed text.
    Zone zone = name == "Local" ? nullptr : LocateZone(name);
    if (!zone)
      return base::Error::New(base::Sprintf(
          "timezone %q is not an IANA zone name (e.g. \"Asia/Bangkok\", \"Europe/London\")", name));
    return RoutineZone{std::string(name), zone, "given"};
  }
  const std::string computer = computerZone();
  // A computer zone the database does not know falls back to UTC. Without a database,
  // LocateZone("UTC") is null too, which still counts as UTC.
  if (Zone zone = LocateZone(computer)) return RoutineZone{computer, zone, "computer"};
  return RoutineZone{"UTC", LocateZone("UTC"), "default_utc"};
}

base::Result<ClockTime> parseClock(std::string_view text) {
  // "12:30 PM" is lowered to "12:30 pm", then left as "12:30" with pm set; "6am" is left as "6"
  // with am set.
  std::string s = base::Lower(base::TrimSpace(text));
  const bool pm = EndsWith(s, "pm");
  const bool am = EndsWith(s, "am");
  if (pm) s.resize(s.size() - 2);
  if (EndsWith(s, "am")) s.resize(s.size() - 2);
  s = std::string(base::TrimSpace(s));

  // Without a colon the whole text is the hour and the minute stays 0, so "6" is 06:00; "6:" has
  // an empty minute and is refused with kAtForm.
  const size_t colon = s.find(':');
  auto hour = DecimalInteger(std::string_view(s).substr(0, colon));
  std::optional<int64_t> minute = int64_t{0};
  if (colon != std::string::npos) minute = DecimalInteger(std::string_view(s).substr(colon + 1));
  if (!hour || !minute) return base::Error::New(base::Sprintf(kAtForm, text));

  int64_t h = *hour;
  // With am or pm the hour must be 1-12: "12am" is 00:00, "12pm" is 12:00, "1pm" is 13:00, and
  // "13pm" is refused as out of range.
  if (am || pm) {
    if (h < 1 || h > 12) return base::Error::New(base::Sprintf(kAtRange, text));
    if (pm && h != 12) h += 12;
    if (am && h == 12) h = 0;
  }
  // Here "24:00", "-1:00" and "9:60" are refused.
  if (h < 0 || h > 23 || *minute < 0 || *minute > 59) return base::Error::New(base::Sprintf(kAtRange, text));
  return ClockTime{static_cast<int>(h), static_cast<int>(*minute)};
}

std::optional<int64_t> numberOf(const Value& value) {
  // Plain integers pass unchanged; an unsigned value above INT64_MAX gives none rather than
  // wrapping.
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // A float counts only when it is finite, whole and within ±9e18, which keeps the cast inside
    // int64: 3.0 gives 3, while 3.5 gives none.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  // Text is trimmed first, so " 7 " gives 7; any other JSON type gives none.
  if (value.is_string()) return DecimalInteger(base::TrimSpace(value.get_ref<const std::string&>()));
  return std::nullopt;
}

base::Result<std::vector<int>> weekdaysOf(const Value& value) {
  std::vector<std::string> names;
  if (value.is_array()) {
    for (const auto& e : value) {
      // One non-text element refuses the whole list.
      if (!e.is_string()) return base::Error::New("on must list day names like [\"mon\",\"fri\"]");
      names.push_back(e.get<std::string>());
    }
  } else if (value.is_string()) {
    // A text splits on commas and white space, so "mon, fri" and "mon fri" give the same two
    // names; empty pieces from doubled separators are skipped.
    std::string piece;
    for (char c : value.get_ref<const std::string&>()) {
      if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        if (!piece.empty()) names.push_back(std::move(piece));
        piece.clear();
      } else {
        piece.push_back(c);
      }
    }
    if (!piece.empty()) names.push_back(std::move(piece));
  }
  // Any other type, including the null passed for a missing "on", yields no names and so an empty
  // list; the week kind reports that as missing.
  std::vector<int> days;
  for (const auto& name : names) {
    auto number = DayNumber(name);
    if (!number)
      return base::Error::New(base::Sprintf("on: %q is not a day name (mon, tue, wed, thu, fri, sat, sun)", name));
    // Duplicates are dropped after mapping, so "mon" and "monday" give 1 only once.
    if (std::find(days.begin(), days.end(), *number) == days.end()) days.push_back(*number);
  }
  return days;
}

base::Error readScheduleKind(routineSchedule& s, const Value& object) {
  // Each kind checks only its own members. The hour and minute kinds need no time of day and
  // ignore one that was parsed.
  switch (s.kind) {
    case ScheduleKind::kDay:
    case ScheduleKind::kWeekday:
      if (!s.has_time)
        return base::Error::New(base::Sprintf(
            "schedule.at (the time of day, e.g. \"06:00\") is required for every %s", KindName(s.kind)));
      return {};
    case ScheduleKind::kWeek: {
      // The days are read before the time, so a week schedule missing both reports the days first.
      auto days = weekdaysOf(object.contains("on") ? object["on"] : Value());
      if (!days.ok()) return days.error();
      if (days->empty())
        return base::Error::New("schedule.on (the days, e.g. [\"mon\",\"fri\"]) is required for every week");
      s.weekdays = std::move(*days);
      if (!s.has_time)
        return base::Error::New("schedule.at (the time of day, e.g. \"09:30\") is required for every week");
      return {};
    }
    case ScheduleKind::kMonth: {
      auto day = object.contains("day") ? numberOf(object["day"]) : std::nullopt;
      // "day" may also be a whole float or a numeric text through numberOf. Day 31 is accepted,
      // and firstRun skips months that lack it.
      if (!day || *day < 1 || *day > 31) return base::Error::New("schedule.day (1-31) is required for every month");
      s.day = static_cast<int>(*day);
      if (!s.has_time) return base::Error::New("schedule.at (the time of day) is required for every month");
      return {};
    }
    case ScheduleKind::kHour:
    case ScheduleKind::kMinute:
      return {};
  }
  return {};
}

base::Result<routineSchedule> readSchedule(const Value& value) {
  if (!value.is_object())
    return base::Error::New("schedule must be an object like {\"every\":\"day\",\"at\":\"06:00\"}");
  std::string every;
  // A missing or non-text "every" stays empty, which KindOf refuses, giving (got "").
  if (auto it = value.find("every"); it != value.end() && it->is_string()) every = it->get<std::string>();
  auto kind = KindOf(every);
  if (!kind)
    return base::Error::New(
        base::Sprintf("schedule.every must be day, weekday, week, month, hour or minutes (got %q)", every));
  routineSchedule s;
  s.kind = *kind;
  // An interval that numberOf cannot read counts as 1; a missing one stays 1; zero or a negative
  // one is refused on the next line.
  if (auto it = value.find("interval"); it != value.end()) s.interval = numberOf(*it).value_or(1);
  if (s.interval <= 0) return base::Error::New("schedule.interval must be 1 or more");
  // An empty or non-text "at" leaves has_time false, which the kinds that need a time then refuse.
  if (auto it = value.find("at"); it != value.end() && it->is_string() &&
                                  !base::TrimSpace(it->get_ref<const std::string&>()).empty()) {
    auto clock = parseClock(it->get_ref<const std::string&>());
    if (!clock.ok()) return clock.error();
    s.hour = clock->hour;
    s.minute = clock->minute;
    s.has_time = true;
  }
  if (auto err = readScheduleKind(s, value)) return err;
  return s;
}

Value routineSchedule::toRule() const {
  Value rule = Value::object();
  switch (kind) {
    // The weekday kind ignores interval and always lists Monday to Friday. The day kind always
    // writes n, while week and month write it only above 1.
    case ScheduleKind::kDay:
      rule["type"] = "every_n_days";
      rule["n"] = interval;
      break;
    case ScheduleKind::kWeekday:
      rule["type"] = "weekly_on";
      rule["weekdays"] = Value::array({1, 2, 3, 4, 5});
      break;
    case ScheduleKind::kWeek:
      rule["type"] = "weekly_on";
      rule["weekdays"] = weekdays;
      if (interval > 1) rule["n"] = interval;
      break;
    case ScheduleKind::kMonth:
      rule["type"] = "monthly_on";
      rule["day"] = day;
      if (interval > 1) rule["n"] = interval;
      break;
    case ScheduleKind::kHour:
    case ScheduleKind::kMinute:
      rule["type"] = "custom_interval";
      rule["every"] = interval;
      rule["unit"] = kind == ScheduleKind::kHour ? "hour" : "minute";
      break;
  }
  return rule;
}

base::Time routineSchedule::firstRun(base::Time now, Zone zone) const {
  const date::sys_seconds at = Sys(now);
  // The minute and hour kinds count from the current whole minute in absolute time, so now
  // 10:07:42 with every 15 minutes gives 10:22:00, unaffected by any daylight-saving change.
  const auto whole_minute = date::floor<minutes>(at);
  if (kind == ScheduleKind::kMinute) {
    // An interval beyond a century gives the zero time, which scheduleToRule reports as no next
    // run.
    if (interval > kMaxMinutes) return base::Time();
    return ShownIn(whole_minute + minutes(interval), zone);
  }
  if (kind == ScheduleKind::kHour) {
    if (interval > kMaxHours) return base::Time();
    return ShownIn(whole_minute + hours(interval), zone);
  }

  // The calendar kinds work on the zone's wall clock and turn each candidate back into an instant.
  // Their interval spaces later runs in the rule but does not delay the first one.
  const date::local_seconds wall = WallTime(at, zone);
  const date::local_days today = date::floor<days>(wall);
  const auto time_of_day = hours(hour) + minutes(minute);
  if (kind == ScheduleKind::kMonth) {
    const date::year_month_day ymd(today);
    const date::year_month this_month = ymd.year() / ymd.month();
    for (int i = 0; i < kMonthScan; ++i) {
      const date::year_month_day candidate = (this_month + date::months(i)) / date::day(static_cast<unsigned>(day));
      if (!candidate.ok()) continue;  // this month has no such day
      const auto instant = Instant(date::local_days(candidate) + time_of_day, zone);
      // The comparison is strict, so a run due at this very second moves to the next match.
      if (instant > at) return ShownIn(instant, zone);
    }
    return base::Time();
  }
  // With at 06:00 and now 07:00 local, today is skipped and tomorrow 06:00 is returned; a weekday
  // schedule on Friday evening skips Saturday and Sunday and returns Monday.
  for (int i = 0; i < kDayScan; ++i) {
    const date::local_days date_i = today + days(i);
    const auto instant = Instant(date_i + time_of_day, zone);
    if (instant <= at) continue;
    // c_encoding numbers Sunday as 0, the same as DayNumber, so weekdays compares directly.
    const int weekday = static_cast<int>(date::weekday(date_i).c_encoding());
    if (kind == ScheduleKind::kWeekday && (weekday < 1 || weekday > 5)) continue;
    if (kind == ScheduleKind::kWeek && std::find(weekdays.begin(), weekdays.end(), weekday) == weekdays.end()) continue;
    return ShownIn(instant, zone);
  }
  // Reached only when no day in the scan matches, which the non-empty day list that
  // readScheduleKind requires rules out.
  return base::Time();
}

base::Result<ScheduledRule> scheduleToRule(const Value& schedule, const std::string& zone_name, Zone zone,
                                           base::Time now) {
  auto s = readSchedule(schedule);
  if (!s.ok()) return s.error();
  base::Time first = s->firstRun(now, zone);
  // The zero time is how firstRun signals that it found no run.
  if (first.IsZero()) return base::Error::New("the schedule has no next run");
  Value rule = s->toRule();
  // toRule leaves "tz" out, so the zone name is added here.
  rule["tz"] = zone_name;
  return ScheduledRule{std::move(rule), first};
}

}  // namespace chatbridge
