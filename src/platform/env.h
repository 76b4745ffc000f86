// Reading the daemon's environment variables with defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::env {

// The variable's value when set and not empty, else def.
std::string Or(const std::string& name, std::string_view def);
// The value as a decimal integer (optional sign, digits, nothing else); an
// unset, empty or unreadable value gives def.
int64_t IntOr(const std::string& name, int64_t def);

}  // namespace platform::env
