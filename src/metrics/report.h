// One corund.metrics report on the live connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "metrics/reporter.h"

namespace metrics {

// Encodes the changed series as one corund.metrics frame.
using MetricsEncoder = std::function<base::Result<std::string>(const std::vector<Sample>&)>;
// Writes one frame on the connection (the connection's write path).
using FrameWriter = std::function<base::Error(const std::string& frame)>;
// A warning for the process log: message and error.
using WarnLog = std::function<void(std::string_view msg, const base::Error& err)>;

// Sends what changed since the last successful report and only then records
// it as sent. Nothing changed: no frame. An encoding failure is logged and
// dropped for this period (no error); a write error is returned, and the
// increments stay pending for the next report.
base::Error ReportMetrics(Reporter* reporter, const MetricsEncoder& encode, const FrameWriter& write,
                          const WarnLog& warn);

}  // namespace metrics
