// Where the runtimes' plain log lines ("corund: ...") go. The daemon points
// this at its process logger at start-up; until then, and in tests that do
// not care, lines go to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace runtimes {

using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty function restores standard error. Returns
// the previous sink so tests can put it back.
LogSink SetLogSink(LogSink sink);
void LogLine(std::string_view line);

}  // namespace runtimes
