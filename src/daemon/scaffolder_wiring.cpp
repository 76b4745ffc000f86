#include "daemon/daemon.h"
#include "runtimes/agent_files.h"
#include "runtimes/scaffold/project_scaffolder.h"
#include "runtimes/scaffolder.h"

namespace corund::daemon {

void WireScaffolder(Daemon& d, const NewOptions& o) {
  auto registry = std::make_shared<const runtimes::RuntimeRendererRegistry>(
      std::vector<std::shared_ptr<const runtimes::AgentRuntimeRenderer>>{
          std::make_shared<runtimes::OpenCodeRenderer>(o.Skills), std::make_shared<runtimes::ClaudeCodeRenderer>(o.Skills)});
  auto scaffolder = runtimes::NewScaffolder(std::move(registry), d.ProjectRoot, d.Logger);
  if (!scaffolder.ok()) {
    d.Log()->Warn("corund: no scaffolder", {{"err", scaffolder.error()}});
    return;
  }
  // A provider saved before start-up is listed twice, its start-up entry
  // first, so a look-up by id finds that one.
  const std::vector<providers::Provider> at_start = d.Providers;
  auto list_stored = o.ListStoredProviders;
  d.Scaffolder = (*scaffolder)->WithProviders([at_start, list_stored] {
    std::vector<providers::Provider> out = at_start;
    if (list_stored)
      if (auto rows = list_stored(); rows.ok()) out.insert(out.end(), rows->begin(), rows->end());
    return out;
  });
}

}  // namespace corund::daemon
