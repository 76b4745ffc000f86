// The daemon's environment variables.
//
// The daemon never changes the C library's environment once it runs: a
// setenv on one thread while another reads the environment (getenv, or a
// child's environment being built) can crash the process. Values the daemon
// itself puts into its environment (provider keys copied from saved
// provider records) live in one locked store over the inherited
// environment instead, and every reader of such a variable, the
// environments of child processes included, reads through this store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::env {

// The variable's value: the store's, else the inherited one; none when
// neither is set.
std::optional<std::string> Lookup(std::string_view name);
// Lookup, with "" for an unset variable.
std::string Get(std::string_view name);

enum class SeedOutcome {
  kSet,    // the variable was unset or empty and now holds the value
  kEqual,  // it already held the value
  kOther,  // it holds another value, which stays
};
// Sets the variable only when it is unset or empty, in one step under the
// store's lock, so concurrent seeders of one name cannot both win.
// before_set runs under the lock just before a value is stored.
SeedOutcome SetIfUnset(std::string_view name, std::string_view value,
                       const std::function<void()>& before_set = nullptr);

// Every variable as "NAME=value", in the inherited order with the store's
// values in place and the store's new names after them.
std::vector<std::string> Environ();

// The variable's value when set and not empty, else def.
std::string Or(const std::string& name, std::string_view def);
// The value as a decimal integer (optional sign, digits, nothing else); an
// unset, empty or unreadable value gives def.
int64_t IntOr(const std::string& name, int64_t def);
// The same over another source of variables (a caller that reads the
// environment through a seam of its own).
int64_t IntOr(const std::string& name, int64_t def, const std::function<std::string(const std::string&)>& lookup);

}  // namespace platform::env
