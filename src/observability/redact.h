// Attributes whose key looks like it names a secret are never written: their
// value becomes "[REDACTED]", whatever it was. Only the key is looked at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace observability {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// The 19 lower-case words a redacted key contains ("bearer", "secret",
// "x-session-cookie", "_body", ...).
const std::vector<std::string>& RedactKeys();

// True when key, in lower case, contains any of words anywhere in it.
bool ShouldRedact(std::string_view key, const std::vector<std::string>& words);

}  // namespace observability
