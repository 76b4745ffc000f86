/*
 * Converts between Unix seconds and RFC 3339 text for Time. FromUnix keeps the nanosecond part in
 * [0, 999999999], and the offset is read only when formatting. DaysFromCivil and CivilFromDays map
 * dates to day counts and back, and FloorDiv keeps instants before 1970 on the right day and
 * second. ParseRFC3339 checks each field's range and subtracts the written offset to get UTC
 * seconds. It then keeps that offset so Format writes the time back the same way.
 */
#include "base/time.h"

#include <ctime>

#include "base/format.h"

namespace base {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day is the last day of a shifted year and January
  // and February belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy
  // 306 and doe 135080, and 4*146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

// This division rounds toward negative infinity, where C++ truncates toward zero. FloorDiv(-1,
// 86400) is -1, not 0, so one second before the epoch falls on the previous day with 86399 seconds
// left, which formats as 23:59:59.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string FormatWith(int64_t sec, int32_t nsec, int32_t offset, bool fraction) {
  int64_t local = sec + offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out = buf;
  // The fraction is printed as nine digits and trailing zeros are then dropped: 500000000 prints
  // ".500000000" and leaves ".5". A zero nanosecond part writes no fraction at all.
  if (fraction && nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nsec);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    // Only the hours and minutes of the offset are written: -19800 gives "-05:30".
    int32_t o = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', o / 3600, o / 60 % 60);
    out += buf;
  }
  return out;
}

}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromUnix(int64_t sec, int32_t nsec) {
  Time t;
  // Whole seconds are moved out of nsec, negative ones included: FromUnix(0, -1) becomes sec -1
  // and nsec 999999999.
  sec += FloorDiv(nsec, 1000000000);
  nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, 1000000000) * 1000000000);
  t.sec_ = sec;
  t.nsec_ = nsec;
  return t;
}

Time Time::FromUnixMilli(int64_t ms) {
  // -1 ms splits into second -1 and 999 ms, which is 999000000 ns.
  return FromUnix(FloorDiv(ms, 1000), static_cast<int32_t>((ms - FloorDiv(ms, 1000) * 1000) * 1000000));
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, 1000000000), static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000));
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

Time Time::InZone(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  time_t tt = static_cast<time_t>(sec_);
  struct tm tmv;
  if (localtime_r(&tt, &tmv)) t.offset_ = static_cast<int32_t>(tmv.tm_gmtoff);
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  // Both nanosecond parts are below 1e9, so their sum fits in int32 and FromUnix carries the
  // excess into seconds. The offset is copied back because FromUnix returns offset 0.
  Time t = FromUnix(sec_ + FloorDiv(ns, 1000000000),
                    nsec_ + static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000));
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  // The nanosecond difference may be negative, and the combined count absorbs it: 2.1 s minus 1.9
  // s gives 1e9 - 800000000, which is 200 ms.
  return std::chrono::nanoseconds((sec_ - earlier.sec_) * 1000000000LL + (nsec_ - earlier.nsec_));
}

std::string Time::Format() const { return FormatWith(sec_, nsec_, offset_, true); }
std::string Time::FormatSeconds() const { return FormatWith(sec_, nsec_, offset_, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&](const char* why) {
    return Errorf("parsing time %s as \"2006-01-02T15:04:05Z07:00\": %s", Quote(s), why);
  };
  auto digits = [&](size_t pos, size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The year is read first, and the length check then guards every fixed index below. Twenty bytes
  // is the shortest accepted form: nineteen for the date and time plus a one-character zone.
  if (!digits(0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' ||
      !digits(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, &h) || s[13] != ':' ||
      !digits(14, 2, &mi) || s[16] != ':' || !digits(17, 2, &se))
    return bad("cannot parse");
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12) return bad("month out of range");
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February is listed with 29 days, and the leap test removes the 29th in other years: 1900 is
  // not a leap year, 2000 is.
  if (d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (se > 59) return bad("second out of range");
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad("bad fractional second");
    int32_t v = 0;
    for (size_t i = start; i < pos; ++i) v = v * 10 + (s[i] - '0');
    // The fraction is padded to nanoseconds: ".5" has n of 1, so 5 is multiplied by ten eight
    // times to give 500000000.
    for (size_t i = n; i < 9; ++i) v *= 10;
    nsec = v;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (pos + 6 > s.size() || !digits(pos + 1, 2, &oh) || s[pos + 3] != ':' || !digits(pos + 4, 2, &om))
      return bad("bad time zone offset");
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing time zone");
  }
  if (pos != s.size()) return bad("extra text");
  // Subtracting the offset turns the written wall time into UTC: 10:00+05:30 gives 04:30 UTC.
  int64_t sec = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  Time t = Time::FromUnix(sec, nsec);
  // Keep the zone it was written in, so it formats back the same way.
  return t.InZone(offset);
}

}  // namespace base
