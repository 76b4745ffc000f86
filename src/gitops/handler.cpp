#include "gitops/handler.h"

#include "base/json.h"
#include "daemon/write_path.h"
#include "gitops/dispatch.h"
#include "observability/logger.h"

namespace gitops {

void HandleGitRequest(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn, const std::string& event,
                      const std::string& data) {
  Request req;
  if (base::Error err = base::json::Unmarshal(data, req)) {
    d.Log()->Error("device.git: bad request envelope", {{"event", event}, {"err", err}});
    return;
  }
  Response resp = Dispatch(base::Context::Background(), d.ProjectRoot, req);
  if (!resp.OK) d.Log()->Info("device.git: op failed", {{"op", req.Op}, {"code", resp.Code}, {"err", resp.Error}});
  writeGitResponse(d, conn, std::move(resp));
}

void writeGitResponse(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn, Response response) {
  // The field-table writer has no failure of its own (text that is not
  // UTF-8 is written as U+FFFD), so there is no marshal failure to log.
  const std::string req_id = response.ReqID;
  const std::string text = base::json::Marshal(ResponseEvent{"device:git:response", std::move(response)});
  if (base::Error err = corund::daemon::WriteRaw(conn, text))
    d.Log()->Warn("device.git: response write failed", {{"err", err}, {"reqId", req_id}});
}

}  // namespace gitops
