// The scaffolder of one project root: renders an agent's files through the
// renderer of its runtime and writes them below the root, keeping every
// path inside it; for OpenCode agents it also merges opencode.jsonc.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "observability/logger.h"
#include "providers/provider.h"
#include "runtimes/scaffolder.h"

namespace runtimes {

using ProviderListFunc = std::function<std::vector<providers::Provider>()>;

class ProjectScaffolder : public Scaffolder, public std::enable_shared_from_this<ProjectScaffolder> {
 public:
  ProjectScaffolder(std::shared_ptr<const RuntimeRendererRegistry> renderers, std::string root,
                    std::shared_ptr<observability::Logger> log);

  ScaffoldResult Scaffold(const agentproto::GlobalAgentScaffold& frame, const ScaffoldHeader& header) override;
  base::Error RemoveAgentConnectors(const std::string& agent_id, const std::string& slug) override;
  std::shared_ptr<const AgentRuntimeRenderer> GetRenderer(std::string_view runtime) const override;
  std::vector<std::string> SupportedRuntimes() const override;
  void SetProviders(ProviderListFunc f) override;
  void SetChatBridgeURL(const std::string& url) override;
  std::shared_ptr<ProjectScaffolder> WithProviders(ProviderListFunc f);

  // Writes content at a path relative to the root (temp file + rename, 0600,
  // missing folders 0700); a path that is empty, absolute or climbs out of
  // the root after lexical cleaning is refused.
  base::Error writeFile(const std::string& rel, std::string_view content) const;

  // Removes the connector skill folders of the runtime's skills folder that
  // this agent's skills made and keep does not name; the removed paths,
  // sorted.
  std::vector<std::string> pruneConnectorSkills(const AgentRuntimeRenderer* renderer, const std::string& agent_id,
                                                const std::set<std::string>& keep) const;
  // Every connector skill folder of the agent, in each runtime's folder.
  std::vector<std::string> RemoveAgentConnectorSkills(const std::string& agent_id) const;

 private:
  std::vector<providers::Provider> Providers() const;
  void WriteOpencodeConfig(const agentproto::GlobalAgentScaffold& frame, const ScaffoldHeader& header,
                           const std::shared_ptr<const AgentRuntimeRenderer>& renderer, RenderContext ctx,
                           ScaffoldResult& result);

  std::shared_ptr<const RuntimeRendererRegistry> renderers_;
  std::string root_;
  std::shared_ptr<observability::Logger> log_;
  mutable std::mutex mu_;  // the fields below
  ProviderListFunc providers_;
  std::string chat_bridge_url_;
};

// The SKILL.md files of the frame's guided connectors in the runtime's
// skills folder.
std::vector<RenderOp> renderConnectorSkills(const AgentRuntimeRenderer& renderer,
                                            const agentproto::GlobalAgentScaffold& frame);

// Fails with "runtimes.NewScaffolder: nil renderers" or
// "runtimes.NewScaffolder: empty projectRoot"; no logger means the
// process-wide one.
base::Result<std::shared_ptr<ProjectScaffolder>> NewScaffolder(std::shared_ptr<const RuntimeRendererRegistry> renderers,
                                                                 const std::string& root,
                                                                 std::shared_ptr<observability::Logger> log);

// The lexically cleaned relative path, or an error when it is empty,
// absolute or leaves the root ("path escapes project root: <rel>").
base::Result<std::string> CleanRelPath(const std::string& rel);

}  // namespace runtimes
