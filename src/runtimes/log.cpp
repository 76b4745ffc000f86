/*
 * Passes runtime log lines unchanged to observability::Print.
 */
#include "runtimes/log.h"

#include "observability/log.h"

namespace runtimes {

void LogLine(std::string_view line) { observability::Print(line); }

}  // namespace runtimes
