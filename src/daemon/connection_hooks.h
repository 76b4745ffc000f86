// The connection loop's hooks over what the hub already holds: the metrics
// tick and the 60 s metrics report. Start-up adds what other parts own
// (capabilities, the silence sweeper, the runtime tasks) on top.
#pragma once

#include "daemon/connection.h"

namespace corund::daemon {

LoopHooks DefaultLoopHooks(Daemon& d);

}  // namespace corund::daemon
