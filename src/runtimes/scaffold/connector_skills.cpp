// The skill files of an agent's guided connectors, and the removal of the
// ones that no longer match its connectors.
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "agentproto/global_agent.h"
#include "base/files.h"
#include "base/strings.h"
#include "connectors/guides.h"
#include "runtimes/scaffold/project_scaffolder.h"

namespace runtimes {

// One write per connector skill, at the renderer's skill path for that skill's name; a renderer
// that gives an empty path has no place for skills, so the skill is dropped.
std::vector<RenderOp> renderConnectorSkills(const AgentRuntimeRenderer& renderer,
                                            const agentproto::GlobalAgentScaffold& f) {
  std::vector<RenderOp> ops;
  for (const auto& c : connectors::connectorSkillsFor(f.Connectors)) {
    std::string path = renderer.SkillRelPath(connectors::ConnectorSkillName(f.Slug, c));
    if (path.empty()) continue;
    ops.push_back({std::move(path), connectors::ConnectorSkillBody(f.GlobalAgentID, f.Runtime, f.Slug, c)});
  }
  return ops;
}

std::vector<std::string> ProjectScaffolder::pruneConnectorSkills(const AgentRuntimeRenderer* renderer,
                                                                 const std::string& agent_id,
                                                                 const std::set<std::string>& keep) const {
  std::vector<std::string> removed;
  if (!renderer || agent_id.empty()) return removed;
  // A dummy name finds the skills folder: two DirName steps remove the last two parts of the probe
  // path, the dummy skill folder and what lies inside it.
  const std::string probe = renderer->SkillRelPath("x");
  if (probe.empty()) return removed;
  const std::string skills_dir = base::JoinPath(root_, base::DirName(base::DirName(probe)));
  std::error_code ec;
  std::filesystem::directory_iterator it(skills_dir, ec);
  // A missing or unreadable folder leaves nothing to prune.
  if (ec) return removed;
  const std::string marker = std::string(connectors::kConnectorSkillMarker) + agent_id + "\n";
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Only "kv-" directories are looked at; an is_directory error counts as not a directory.
    if (!base::HasPrefix(name, "kv-") || !entry.is_directory(ec)) continue;
    const std::string rel = renderer->SkillRelPath(name);
    // Folders whose path is in keep stay; RemoveAgentConnectorSkills passes an empty keep.
    if (rel.empty() || keep.count(rel)) continue;
    // Only folders this agent's connector skills made: another agent's
    // skill and the user's own folders carry no such line.
    auto body = base::ReadFile(base::JoinPath(entry.path().string(), "SKILL.md"));
    if (!body.ok() || body->find(marker) == std::string::npos) continue;
    std::filesystem::remove_all(entry.path(), ec);
    // A failed removal is not reported. The sort gives a stable order whatever the directory
    // iteration order.
    if (!ec) removed.push_back(rel);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

std::vector<std::string> ProjectScaffolder::RemoveAgentConnectorSkills(const std::string& agent_id) const {
  std::vector<std::string> removed;
  // Each supported runtime's renderer is checked, since where skills live depends on the runtime.
  for (const std::string& runtime : renderers_->SupportedRuntimes())
    for (auto& rel : pruneConnectorSkills(renderers_->Get(runtime).get(), agent_id, {}))
      removed.push_back(std::move(rel));
  return removed;
}

}  // namespace runtimes
