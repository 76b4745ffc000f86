#include "device/fs_handler.h"

#include "base/json.h"
#include "daemon/write_path.h"
#include "device/dispatch.h"
#include "observability/logger.h"

namespace device {

void HandleFsRequest(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn, const std::string& event,
                     const std::string& data) {
  FsRequest req;
  if (base::Error err = base::json::Unmarshal(data, req)) {
    d.Log()->Error("device.fs: bad request envelope", {{"event", event}, {"err", err}});
    return;
  }
  writeResponse(d, conn, Dispatch(d.ProjectRoot, req, SystemOpener(), &d.Replacing));
}

void writeResponse(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn, FsResponse answer) {
  // The field-table writer has no failure of its own (text that is not
  // UTF-8 is written as U+FFFD), so the answer always goes out.
  const std::string text = base::json::Marshal(FsResponseEvent{"device:fs:response", std::move(answer)});
  // A failed write means the connection is gone; the dashboard gives up on
  // the request by itself, and there is no one else to tell.
  corund::daemon::WriteRaw(conn, text).IgnoreError();
}

}  // namespace device
