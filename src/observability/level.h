// Log levels, in increasing order of severity, with the names records carry.
#pragma once

#include <string_view>

namespace observability {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);
// Blanks trimmed, case ignored: "debug"; "warn"/"warning"; "error"/"err";
// anything else (the empty text included) is info.
Level ParseLevel(std::string_view text);
// ParseLevel of $CORUND_LOG_LEVEL.
Level LevelFromEnv();

}  // namespace observability
