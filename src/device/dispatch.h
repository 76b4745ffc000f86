// The file service's front: one request in, its one answer out.
#pragma once

#include <string>

#include "device/rooted.h"
#include "device/wire.h"

namespace device {

// The answer to one request: "corund projectRoot not configured" without a
// root, "unknown op: %q" for a name that is none of the eight, else the
// operation's own answer. Saves of existing files are noted in replacing
// when it is given.
FsResponse Dispatch(const std::string& root, const FsRequest& req,
                    const platform::RootedDirOpener& open = SystemOpener(),
                    corund::daemon::ReplacedFiles* replacing = nullptr);

}  // namespace device
