/*
 * Maps levels to their record names and parses level text, taken directly or from the environment,
 * falling back to info.
 */
#include "observability/level.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace observability {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a value outside the four enumerators, such as one produced by a cast.
  return "INFO";
}

Level ParseLevel(std::string_view text) {
  // The cast to unsigned char keeps std::isspace and std::tolower defined for bytes above 127.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error" || lower == "err") return Level::kError;
  return Level::kInfo;
}

Level LevelFromEnv() {
  const char* v = std::getenv("CORUND_LOG_LEVEL");
  // An unset variable parses as the empty text, which yields info.
  return ParseLevel(v ? v : "");
}

}  // namespace observability
