// The daemon's handler for "device:fs:request": each request is decoded,
// answered by Dispatch and the answer written on the connection it came on.
#pragma once

#include <string>

#include "daemon/daemon.h"
#include "device/wire.h"

namespace device {

// A DeviceFrameHandler. Data that is not an fsRequest (absent data among
// it) is logged, "device.fs: bad request envelope", and not answered.
void HandleFsRequest(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn, const std::string& event,
                     const std::string& data);

// Writes {"event":"device:fs:response","data":answer} on conn, even when a
// newer connection exists by then.
void writeResponse(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn, FsResponse answer);

}  // namespace device
