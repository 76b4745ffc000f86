// The corund.metrics payload of one report.
#pragma once

#include <vector>

#include "agentproto/metrics.h"
#include "metrics/registry.h"

namespace metrics {

// One series per sample: a counter fills value, a histogram bounds, counts,
// sum and count; labels only for families.
agentproto::CorundMetrics MetricsPayload(const std::vector<Sample>& samples);

}  // namespace metrics
