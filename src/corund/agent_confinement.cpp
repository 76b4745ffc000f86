#include "corund/agent_confinement.h"

#include "base/files.h"
#include "base/strings.h"
#include "identity/identity.h"
#include "observability/log.h"
#include "platform/real_path.h"
#include "providers/store.h"

namespace corund {

namespace {

bool Holds(const std::string& folder, const std::string& path) {
  return path == folder || (base::HasPrefix(path, folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

}  // namespace

std::vector<std::string> AgentHiddenFolders(const daemon::Daemon& d) {
  std::vector<std::string> candidates;
  if (std::string home = base::HomeDir(); !home.empty()) candidates.push_back(base::JoinPath(home, ".kelvane"));
  if (auto config = providers::DataDir(); config.ok()) candidates.push_back(*config);
  if (auto keys = identity::IdentityDir(); keys.ok()) candidates.push_back(*keys);
  if (!d.DataDir.empty()) candidates.push_back(d.DataDir);
  std::vector<std::string> out;
  for (auto& dir : candidates) {
    if (!d.ProjectRoot.empty() && Holds(platform::RealPath(dir), platform::RealPath(d.ProjectRoot))) {
      observability::Logf("corund: %s holds the project folder, so agents can reach it", dir);
      continue;
    }
    out.push_back(std::move(dir));
  }
  return out;
}

void ConfineAgents(daemon::Daemon& d) {
  platform::ConfinementStart start = platform::StartConfinement(AgentHiddenFolders(d));
  if (!start.confinement) {
    observability::Logf("corund: %s", start.unavailable);
    return;
  }
  d.Log()->Info("corund: agents run confined", {{"hidden", base::Join(start.confinement->Hidden(), ", ")}});
  d.AgentConfinement = std::move(start.confinement);
}

}  // namespace corund
