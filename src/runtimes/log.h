// Where the runtimes' plain log lines ("corund: ...") go: the process
// logger, which turns them into records at its minimum level. Tests point
// it at a recorder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace runtimes {

using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty function restores the process logger. Returns
// the previous sink so tests can put it back.
LogSink SetLogSink(LogSink sink);
void LogLine(std::string_view line);

}  // namespace runtimes
