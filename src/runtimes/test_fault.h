// Faults the test build can put inside a run, to show that the run's
// boundaries hold: a run whose task or reader throws ends failed with its
// error event, and the daemon goes on. CORUND_TEST_RUN_FAULT names the point
// that throws ("acp-run": the ACP run's task once its conversation is ready;
// "acp-reader": the ACP reader as it hands on an update), and only a run
// whose message contains kTestFaultMarker meets it, so the next run of the
// same daemon runs normally.
//
// Compiled only under KELVANE_TEST_OVERRIDES: a shipped build reads no such
// setting and never throws here.
#pragma once

#include <string_view>

namespace runtimes {

inline constexpr std::string_view kTestFaultMarker = "[corund test fault]";

// Throws std::runtime_error("test fault at <point>") when the test build's
// setting names point and message carries the marker; otherwise nothing.
void InjectTestFault(std::string_view point, std::string_view message);

}  // namespace runtimes
