/*
 * Records and checks modification times of agent definition files under
 * <project>/.opencode/agents. ScanAgentDefinitions lists the folder once and maps each non-folder
 * entry ending in ".md" to its time, keyed without the suffix, so "notes.md" becomes "notes".
 * AgentDefinitionStale later reads one slug's file time and compares it with that map, reporting
 * stale whether the time is newer or older. Errors go through std::error_code overloads and give
 * an empty or partial snapshot, or a false verdict.
 */
#include "runtimes/opencode/agent_scan.h"

#include <system_error>

namespace runtimes {

namespace {

std::filesystem::path AgentsDir(const std::string& project_dir) {
  return std::filesystem::path(project_dir) / ".opencode" / "agents";
}

}  // namespace

AgentSnapshot ScanAgentDefinitions(const std::string& project_dir) {
  AgentSnapshot out;
  if (project_dir.empty()) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(AgentsDir(project_dir), ec);
  if (ec) return out;
  // An iteration error ends the scan and keeps the entries gathered so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (it->is_directory(entry_ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0) continue;
    auto mtime = std::filesystem::last_write_time(it->path(), entry_ec);
    if (entry_ec) continue;
    out[name.substr(0, name.size() - 3)] = mtime;
  }
  return out;
}

bool AgentDefinitionStale(const std::string& project_dir, const AgentSnapshot& known, const std::string& slug) {
  // A slug is one path segment; anything else names no definition file.
  if (project_dir.empty() || slug.empty() || slug == "." || slug == ".." ||
      slug.find_first_of("/\\") != std::string::npos)
    return false;
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(AgentsDir(project_dir) / (slug + ".md"), ec);
  if (ec) return false;
  auto it = known.find(slug);
  return it == known.end() || it->second != mtime;
}

}  // namespace runtimes
