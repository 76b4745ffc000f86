#include "global/agent_directory_services.h"

#include <mutex>

#include "agentproto/codec.h"
#include "base/files.h"
#include "agentproto/coordinator.h"
#include "classifier/caches.h"
#include "classifier/loop_gates.h"
#include "daemon/daemon.h"
#include "daemon/session_state.h"
#include "daemon/write_path.h"
#include "runtimes/state_dir.h"

namespace global {

using corund::daemon::SessionStateDir;
using corund::daemon::WriteMu;
std::string DaemonStateDir(std::string_view host, std::string_view server) {
  // Agent programs read the files of their runs here, so it lies outside
  // the folders hidden from them (the session folder is in ~/.kelvane).
  auto session = SessionStateDir(host, server);
  if (!session.ok()) return "";
  auto root = runtimes::PrivateStateDir();
  if (!root.ok()) return "";
  const std::string dir = base::JoinPath(*root, base::BaseName(*session));
  // Made for the callers that only work in it (the one-shot calls); the
  // runtimes refuse it, and say so, before writing a run's files into one
  // that is not this user's own.
  base::MkdirAll(dir, base::kPrivateDir).IgnoreError();
  return dir;
}

ServingAgentHooks ServingAgentHooksFor(Daemon& d) {
  Daemon* hub = &d;
  ServingAgentHooks hooks;
  hooks.SetSelf = [hub](const std::string& agent_id, const std::string& slug) {
    if (hub->Routing().Gates) hub->Routing().Gates->SetSelf(agent_id, slug);
  };
  hooks.UpsertProfile = [hub](const std::string& agent_id, const std::string& profile, const std::string& slug) {
    return hub->Routing().Profiles ? hub->Routing().Profiles->Upsert(agent_id, profile, slug) : base::Error();
  };
  hooks.UpdateOwnProfile = [hub](const std::string& profile, const std::string& slug) {
    return hub->Routing().Profile ? hub->Routing().Profile->Update(profile, slug) : base::Error();
  };
  return hooks;
}

base::Error SendCoordinatorResp(const std::shared_ptr<HostConn>& conn, const agentproto::CoordinatorSelectResp& resp) {
  return WriteFrame(conn, resp);
}

base::Error SendCoordinatorResp(const EncodedFrameWriter& write, const agentproto::CoordinatorSelectResp& resp) {
  std::lock_guard<std::mutex> lock(WriteMu());
  auto bytes = agentproto::MarshalFrame(resp);
  if (!bytes.ok()) return bytes.error();
  return write(*bytes);
}

}  // namespace global
