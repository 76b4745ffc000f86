// Wall-clock times as the wire and the state files write them: RFC 3339
// with up to nine fraction digits (trailing zeros dropped), "Z" for UTC or
// the local offset, and the zero time 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

class Time {
 public:
  Time() = default;  // the zero time, 0001-01-01T00:00:00Z

  static Time Now();  // UTC
  static Time FromUnix(int64_t sec, int32_t nsec = 0);
  static Time FromUnixMilli(int64_t ms);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  int64_t UnixNano() const { return sec_ * 1000000000LL + nsec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Seconds east of UTC that this time is shown in.
  int32_t Offset() const { return offset_; }

  Time UTC() const;
  // The same instant shown in the machine's local zone.
  Time Local() const;
  // The same instant shown at a fixed offset (seconds east of UTC).
  Time InZone(int32_t offset_seconds) const;
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& earlier) const;

  // RFC 3339 with nanoseconds, trailing fraction zeros dropped.
  std::string Format() const;
  // RFC 3339 with whole seconds only.
  std::string FormatSeconds() const;

  // Same instant (the zone shown does not matter).
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool operator<(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool operator>(const Time& o) const { return o < *this; }
  bool operator<=(const Time& o) const { return !(o < *this); }
  bool operator>=(const Time& o) const { return !(*this < o); }

  static constexpr int64_t kZeroSec = -62135596800LL;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroSec;  // since the Unix epoch, UTC
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Parses RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"); rejects anything
// else: missing zone, bad field ranges, more than nine fraction digits.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace base
