// Where the runtimes' plain log lines ("corund: ...") go: the process
// logger, which turns them into records at its minimum level.
#pragma once

#include <string_view>

namespace runtimes {

void LogLine(std::string_view line);

}  // namespace runtimes
