#include "corund/agent_confinement.h"

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "cloudflared/resolve.h"
#include "identity/identity.h"
#include "observability/log.h"
#include "platform/desktop_entries.h"
#include "platform/private_dir.h"
#include "platform/real_path.h"
#include "platform/session_routes.h"
#include "providers/store.h"
#include "runtimes/state_dir.h"

namespace corund {

std::vector<std::string> AgentHiddenFolders(const daemon::Daemon& d) {
  std::vector<std::string> candidates;
  std::string home = base::HomeDir();
  if (!home.empty()) candidates.push_back(base::JoinPath(home, ".kelvane"));
  if (auto config = providers::DataDir(); config.ok()) candidates.push_back(*config);
  if (auto keys = identity::IdentityDir(); keys.ok()) candidates.push_back(*keys);
  if (!d.DataDir.empty()) candidates.push_back(d.DataDir);
  if (!home.empty() || std::getenv("XDG_DATA_HOME")) {
    const std::string data = platform::XdgDataHome();
    // The desktop window's browser profile (its session cookie) and the
    // downloaded installer.
    candidates.push_back(base::JoinPath(data, "Kelvane"));
    // The encoder model and the ONNX Runtime library the daemon loads.
    candidates.push_back(base::JoinPath(data, "kelvane"));
    // Service files the session bus would start, outside any sandbox.
    candidates.push_back(base::JoinPath(data, "dbus-1"));
  }
  // The desktop's updates when no data folder is set.
  if (!home.empty() || std::getenv("XDG_CACHE_HOME"))
    candidates.push_back(base::JoinPath(platform::XdgCacheHome(), "Kelvane"));
  // The desktop's private runtime folder: its instance socket and the
  // window's launch pages.
  if (auto runtime = platform::UserRuntimeDir(); runtime.ok()) {
    if (!std::getenv("XDG_RUNTIME_DIR")) candidates.push_back(*runtime);
    candidates.push_back(base::JoinPath(*runtime, "kelvane-window"));
  }
  // Every start's own folder is shown to that start alone (AgentLauncher).
  if (auto state = runtimes::PrivateStateDir(); state.ok()) candidates.push_back(*state);
  // The cloudflared programs the daemon runs, and the tunnel logs it reads
  // the public address from; the fall-back lies in ~/.kelvane.
  if (auto cache = cloudflared::cacheRoot(); cache.ok()) candidates.push_back(base::DirName(*cache));
  std::vector<std::string> out;
  for (auto& dir : candidates) {
    if (!d.ProjectRoot.empty() && base::PathWithin(platform::RealPath(d.ProjectRoot), platform::RealPath(dir))) {
      observability::Logf("corund: %s holds the project folder, so agents can reach it", dir);
      continue;
    }
    out.push_back(std::move(dir));
  }
  return out;
}

platform::ConfinementSpec AgentConfinementSpec(const daemon::Daemon& d) {
  platform::ConfinementSpec spec;
  spec.hidden = AgentHiddenFolders(d);
  spec.Merge(platform::SessionRoutes());
  return spec;
}

void ConfineAgents(daemon::Daemon& d, const std::string& fence_program) {
  platform::ConfinementStart start = platform::StartConfinement(AgentConfinementSpec(d));
  if (!start.confinement) {
    observability::Logf("corund: %s", start.unavailable);
  } else {
    d.Log()->Info("corund: agents run confined", {{"hidden", base::Join(start.confinement->Hidden(), ", ")}});
    if (!start.partial.empty()) observability::Logf("corund: %s", start.partial);
  }
  auto root = runtimes::PrivateStateDir();
  if (!root.ok()) {
    observability::Logf("corund: no state folder for agent programs (%v): agent programs cannot start", root.error());
    return;
  }
  auto launcher = runtimes::AgentLauncher::New(std::move(start.confinement), *root, fence_program);
  if (!launcher.ok()) {
    observability::Logf("corund: state folder for agent programs: %v: agent programs cannot start", launcher.error());
    return;
  }
  d.Launcher = std::move(*launcher);
}

}  // namespace corund
