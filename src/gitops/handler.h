// The daemon's handler for "device:git:request": each request is decoded,
// run by Dispatch and answered on the connection it came on.
#pragma once

#include <string>

#include "daemon/daemon.h"
#include "gitops/wire.h"

namespace gitops {

// A DeviceFrameHandler, registered as an ordinary (not inline) one so each
// request runs in a task of its own. Data that is not a Request (absent
// data among it) is logged, "device.git: bad request envelope", and not
// answered. No overall deadline: each git command has its own.
void HandleGitRequest(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn, const std::string& event,
                      const std::string& data);

// Writes {"event":"device:git:response","data":response} on conn.
void writeGitResponse(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn, Response response);

}  // namespace gitops
