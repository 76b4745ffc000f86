// The descriptor pass over a woken message: the descriptor service's
// OnMessage in a task of its own, which outlives the frame.
#include "global/descriptor_lifecycle.h"
#include "routing/wake_handler.h"

namespace routing {

void startDescriptorPass(WakeHandler& h, const WakePtr& wake) {
  if (h.Daemon && wake) global::StartDescriptorPass(*h.Daemon, *wake, h.Log);
}

}  // namespace routing
