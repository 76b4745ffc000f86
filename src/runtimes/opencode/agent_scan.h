// The serve child reads the project's agent definitions
// (.opencode/agents/<slug>.md) only when it starts. The snapshot of their
// modification times taken at each start tells whether the child still
// knows an agent's current definition.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace runtimes {

// Agent slug -> modification time of its definition file.
using AgentSnapshot = std::map<std::string, std::filesystem::file_time_type>;

// The definitions under project_dir/.opencode/agents; empty for an empty
// project folder or one whose agents folder cannot be listed.
AgentSnapshot ScanAgentDefinitions(const std::string& project_dir);

// Whether the child started with known must be replaced before a run of
// slug: the slug's file exists and is unknown to the snapshot or newer or
// older than it. A missing file never asks for a replacement.
bool AgentDefinitionStale(const std::string& project_dir, const AgentSnapshot& known, const std::string& slug);

}  // namespace runtimes
