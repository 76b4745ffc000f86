// The routine schedule grammar: the agent's everyday schedule object
// ({"every":"day","at":"06:00"}, ...) read and checked, turned into the
// host's recurrence rule, and its first run computed in the routine's time
// zone; and the choice of that zone (given, this computer's, else UTC).
// Pure computation on the arguments, the time passed in and the zone
// database of the system (tzdata).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace date {
class time_zone;
}

namespace chatbridge {

// A zone of the system's database; the same pointer for as long as the
// process runs. None counts as UTC (a system without the database).
using Zone = const date::time_zone*;

// The zone a routine's times are in, and where it came from: "given",
// "computer" or "default_utc".
struct RoutineZone {
  std::string name;
  Zone zone = nullptr;
  std::string source;
};

// The zone the agent named (trimmed; "Local" and names the database does
// not know are refused), or with an empty text this computer's zone, else
// UTC.
base::Result<RoutineZone> routineZone(std::string_view text);

// The zone database's entry for a name, or none.
Zone LocateZone(std::string_view name);

// This computer's IANA zone name, or the empty text. Worked out once from
// the process (see computerZoneFrom); tests replace it with
// SetComputerZone (nullptr restores the computer's).
std::string computerZone();
void SetComputerZone(std::function<std::string()> zone);

// Where this computer's zone is read from, in order.
struct ComputerZoneSources {
  std::string tz;                  // the TZ variable; one leading colon is dropped
  std::string localtime_link;      // its link target after "zoneinfo/"
  std::function<std::string()> local_zone;  // the local zone's name, when it has one
};
std::string computerZoneFrom(const ComputerZoneSources& sources);

// "06:00", "6am", "12:30 PM": the hour (0-23) and the minute.
struct ClockTime {
  int hour = 0;
  int minute = 0;
};
base::Result<ClockTime> parseClock(std::string_view text);

// A whole number: an integer, a JSON number without a fraction, or a text
// holding a decimal integer.
std::optional<int64_t> numberOf(const base::json::Value& value);

// Day numbers (Sunday 0) from a list of names or one text of names,
// duplicates dropped, in the order first named.
base::Result<std::vector<int>> weekdaysOf(const base::json::Value& value);

enum class ScheduleKind { kDay, kWeekday, kWeek, kMonth, kHour, kMinute };

struct routineSchedule {
  ScheduleKind kind = ScheduleKind::kDay;
  int64_t interval = 1;
  int hour = 0;
  int minute = 0;
  bool has_time = false;
  std::vector<int> weekdays;
  int day = 0;  // of the month

  // The host's recurrence rule, without its "tz".
  base::json::Value toRule() const;
  // The first run strictly after now, shown in the zone's offset of that
  // moment; the zero time when none is found.
  base::Time firstRun(base::Time now, Zone zone) const;
};

base::Result<routineSchedule> readSchedule(const base::json::Value& value);
// The members the kind needs (days, day of the month, time of day).
base::Error readScheduleKind(routineSchedule& schedule, const base::json::Value& object);

struct ScheduledRule {
  base::json::Value rule;  // with "tz"
  base::Time first_run;
};
// What the routine tools send: the rule with the zone's name and the first
// run.
base::Result<ScheduledRule> scheduleToRule(const base::json::Value& schedule, const std::string& zone_name,
                                           Zone zone, base::Time now);

}  // namespace chatbridge
