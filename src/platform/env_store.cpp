/*
 * Keeps the values the daemon sets in a process-wide map guarded by a shared mutex, layered over
 * the inherited C environment, which is only read. Readers take the shared lock. SetIfUnset takes
 * the exclusive lock, so its check and its store happen as one step. Environ merges both layers
 * into NAME=value strings.
 */
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <set>

#include "platform/env.h"

extern char** environ;

namespace platform::env {
namespace {

struct Store {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> values;  // set by the daemon
};
// A function-local static, built once on first use even when several threads call at the same
// time.
Store& store() {
  static Store s;
  return s;
}

// The caller must hold s.mu. A map entry wins over getenv, so a stored value shadows the inherited
// one.
std::optional<std::string> LookupLocked(Store& s, std::string_view name) {
  if (auto it = s.values.find(name); it != s.values.end()) return it->second;
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Lookup(std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto& s = store();
  std::shared_lock lock(s.mu);
  return LookupLocked(s, name);
}

std::string Get(std::string_view name) { return Lookup(name).value_or(""); }

SeedOutcome SetIfUnset(std::string_view name, std::string_view value, const std::function<void()>& before_set) {
  auto& s = store();
  std::unique_lock lock(s.mu);
  auto current = LookupLocked(s, name);
  // Only a non-empty current value blocks the seed. An inherited empty value is shadowed by
  // storing into the map.
  if (current && !current->empty()) return *current == value ? SeedOutcome::kEqual : SeedOutcome::kOther;
  if (before_set) before_set();
  s.values[std::string(name)] = std::string(value);
  return SeedOutcome::kSet;
}

// Example: inherited PATH=/bin and X=1, with X=2 and Y=3 stored, give PATH=/bin, X=2, Y=3. The set
// placed records the stored names already written, so the final loop appends only new ones.
std::vector<std::string> Environ() {
  auto& s = store();
  std::shared_lock lock(s.mu);
  std::vector<std::string> out;
  std::set<std::string, std::less<>> placed;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    std::string_view name = eq == std::string_view::npos ? entry : entry.substr(0, eq);
    if (auto it = s.values.find(name); it != s.values.end()) {
      out.push_back(it->first + "=" + it->second);
      placed.insert(it->first);
    } else {
      out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : s.values)
    if (!placed.count(name)) out.push_back(name + "=" + value);
  return out;
}

}  // namespace platform::env
