// The descriptor pass over a woken message: the descriptor service's
// OnMessage in a task of its own, which outlives the frame.
#include "daemon/descriptor_lifecycle.h"
#include "routing/wake_handler.h"

namespace routing {

void startDescriptorPass(WakeHandler& h, const WakePtr& wake) {
  if (h.Daemon && wake) corund::daemon::StartDescriptorPass(*h.Daemon, *wake, h.Log);
}

}  // namespace routing
