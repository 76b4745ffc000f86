// Reading the daemon's environment variables with defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform::env {

// The variable's value when set and not empty, else def.
std::string Or(const std::string& name, std::string_view def);
// The value as a decimal integer (optional sign, digits, nothing else); an
// unset, empty or unreadable value gives def.
int64_t IntOr(const std::string& name, int64_t def);
// The same over another source of variables (a caller that reads the
// environment through a seam of its own).
int64_t IntOr(const std::string& name, int64_t def, const std::function<std::string(const std::string&)>& lookup);

}  // namespace platform::env
