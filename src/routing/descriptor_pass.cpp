// The descriptor pass over a woken message. The descriptor service that
// runs it is not part of this build yet, so a woken message starts none.
#include "routing/wake_handler.h"

namespace routing {

void startDescriptorPass(WakeHandler&, const WakePtr&) {}

}  // namespace routing
