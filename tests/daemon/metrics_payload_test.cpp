// The corund.metrics payload built from the metrics package's samples.
#include <gtest/gtest.h>

#include "base/json.h"
#include "daemon/metrics_payload.h"
#include "metrics/daemon_metrics.h"

namespace corund::daemon {
namespace {

// Pins the exact JSON for one counter and one histogram sample. The counter carries a bare value.
// The histogram carries bounds, counts, sum and count. Counts are cumulative per bound: the 3 ms
// observation is above 0.001 and at or below 0.005, so the counts read 0,1,1,1,1,1.
TEST(MetricsPayload, CounterFillsValueHistogramTheRest) {
  auto m = metrics::NewDaemonMetrics();
  m->WakeDecisions->WithLabelValues({"wake", "mention"})->Add(2);
  m->EncodeSeconds->Observe(std::chrono::milliseconds(3));
  auto pending = m->reporter->Pending();
  EXPECT_EQ(base::json::Marshal(MetricsPayload(pending.samples)),
            R"({"series":[)"
            R"({"name":"corund_wake_decisions_total","kind":"counter","labels":{"decision":"wake","reason":"mention"},"value":2},)"
            R"({"name":"corund_classifier_encode_seconds","kind":"histogram","bounds":[0.001,0.005,0.01,0.05,0.1,0.2],)"
            R"("counts":[0,1,1,1,1,1],"sum":0.003,"count":1}]})");
}

}  // namespace
}  // namespace corund::daemon
