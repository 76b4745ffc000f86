/*
 * Reads variables through the store's Lookup and Get and turns them into strings with defaults or
 * into signed 64-bit integers. The parsing is done by hand so that malformed or out-of-range text
 * falls back to the default.
 */
#include "platform/env.h"

#include <charconv>
#include <cstdlib>

namespace platform::env {

std::string Or(const std::string& name, std::string_view def) {
  std::string v = Get(name);
  return v.empty() ? std::string(def) : v;
}

namespace {

// The sign is stripped first because from_chars reads only an unsigned magnitude here.
// "-9223372036854775808" has magnitude kMax + 1 and becomes INT64_MIN, "+5" gives 5, and "--5",
// "5x" or "99999999999999999999" give def.
int64_t ParseIntOr(std::string_view s, int64_t def) {
  if (s.empty()) return def;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return def;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return def;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return def;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return def;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

int64_t IntOr(const std::string& name, int64_t def) {
  auto v = Lookup(name);
  return v ? ParseIntOr(*v, def) : def;
}

// A null lookup falls back to the daemon's own environment; an empty string from lookup counts as
// unset and gives def.
int64_t IntOr(const std::string& name, int64_t def, const std::function<std::string(const std::string&)>& lookup) {
  return lookup ? ParseIntOr(lookup(name), def) : IntOr(name, def);
}

}  // namespace platform::env
