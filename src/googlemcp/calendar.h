// The Calendar tools' pieces that tests reach directly: the times agents
// write, as a range bound and as an event's start or end, and the event
// object the writing tools send.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "googlemcp/caller.h"

namespace googlemcp {

// A range bound: empty gives `dflt`; else an RFC 3339 time (a fraction of
// seconds accepted) kept in the offset it was written with, or a
// "YYYY-MM-DD" date meaning midnight UTC of that day.
base::Result<base::Time> ParseRangeTime(std::string_view text, const base::Time& dflt);

// An event's start or end as Google takes it: {"date"} for a date,
// {"dateTime", "timeZone"} for an RFC 3339 time (the zone only when given)
// or for a local time with seconds and no offset (only with a zone). The
// value is sent as written.
base::Result<Value> EventTime(const std::string& value, const std::string& zone);

// The event object of create_event and update_event: the texts as given,
// start and end, and the guests as bare addresses.
base::Result<Value> EventBody(const Value& args);

// The instant shown in the named IANA zone, or in this computer's local
// zone when the name is empty or unknown.
base::Time InLocalZone(const base::Time& t, const std::string& zone);

}  // namespace googlemcp
