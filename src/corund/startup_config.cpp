/*
 * Finds the orchestrator YAML file, either named by CORUND_ORCHESTRATOR_CONFIG or under the home
 * folder, converts it to the descriptor config, and overlays the host, bearer and server from the
 * start flags.
 */
#include "corund/startup_config.h"

#include "base/files.h"
#include "base/format.h"
#include "descriptor/yaml_config.h"

namespace corund {

base::Result<std::optional<descriptor::Config>> LoadOrchestratorConfig(const daemon::StartFlags& flags,
                                                                       const Getenv& getenv) {
  std::string path = getenv("CORUND_ORCHESTRATOR_CONFIG");
  if (path.empty()) {
    std::string home = base::HomeDir();
    if (home.empty()) return std::optional<descriptor::Config>();
    path = base::JoinPath(base::JoinPath(home, ".kelvane"), "orchestrator.yaml");
  }
  auto root = descriptor::LoadYAMLConfig(path);
  if (!root.ok()) {
    // Only a missing file means "no service". Any other load error goes back to the caller.
    if (root.error().Is(base::ErrNotExist())) return std::optional<descriptor::Config>();
    return root.error();
  }
  descriptor::Config cfg = root->Orchestrator.ToInternalConfig();
  // The start flags always replace whatever the file set for these three fields.
  cfg.HostBaseURL = flags.Host;
  cfg.HostBearer = flags.Bearer;
  cfg.ProjectID = flags.Server;
  return std::optional<descriptor::Config>(std::move(cfg));
}

}  // namespace corund
