// The corund.metrics payload of one report: the metrics package's samples
// put into the frame record the host reads.
#pragma once

#include <vector>

#include "agentproto/metrics.h"
#include "metrics/registry.h"

namespace corund::daemon {

// One series per sample: a counter fills value, a histogram bounds, counts,
// sum and count; labels only for families.
agentproto::CorundMetrics MetricsPayload(const std::vector<metrics::Sample>& samples);

}  // namespace corund::daemon
