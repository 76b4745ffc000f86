/*
 * Throws a runtime_error only in builds with KELVANE_TEST_OVERRIDES. It needs
 * CORUND_TEST_RUN_FAULT to equal point and message to contain the marker.
 */
#include "runtimes/test_fault.h"

#ifdef KELVANE_TEST_OVERRIDES
#include <cstdlib>
#include <stdexcept>
#include <string>
#endif

namespace runtimes {

#ifdef KELVANE_TEST_OVERRIDES
void InjectTestFault(std::string_view point, std::string_view message) {
  const char* wanted = std::getenv("CORUND_TEST_RUN_FAULT");
  // An unset variable, a different point or a message without the marker returns without throwing.
  if (!wanted || point != wanted || message.find(kTestFaultMarker) == std::string_view::npos) return;
  throw std::runtime_error("test fault at " + std::string(point));
}
#else
void InjectTestFault(std::string_view, std::string_view) {}
#endif

}  // namespace runtimes
