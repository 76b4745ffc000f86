// The debug lines of Registry::Tick through the process logger.
#pragma once

#include "metrics/registry.h"

namespace metrics {

// "corund_metric" records at debug level, gathered only when the process
// logger accepts debug.
DebugLog ProcessDebugLog();

}  // namespace metrics
