// Where an agent program reads an agent's files in the project, and the
// rules a slug or skill id must pass before it is joined into such a path.
// The host names both; a name that is not one plain path segment could walk
// out of the agents' folders, so writers and deleters test it first.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "providers/provider.h"

namespace agentproto {
struct GlobalAgentScaffold;
}

namespace runtimes {

class SkillFetcher;

// One path segment: not empty, not "." or "..", at most 128 bytes, and no
// "/", "\", ":", control character (below 32) or DEL. Other bytes, multi-byte
// UTF-8 included, are allowed.
bool ValidAgentSlug(std::string_view slug);

// A skill id's folder name: each "/" becomes "__" and each "\" "--", in one
// left-to-right pass, so owner/repo/skill lives in owner__repo__skill.
std::string sanitizeSkillID(std::string_view id);

// The sanitised id is one path segment (each "/" and "\" counts two bytes).
bool ValidSkillID(std::string_view id);

// One file to write: a project-relative path with "/" separators and the
// whole text. An empty RelPath means there is nothing to write.
struct RenderOp {
  std::string RelPath;
  std::string Content;
};

// What rendering an agent file may consult: the saved providers (custom
// providers are filed under their saved name).
struct RenderContext {
  std::vector<providers::Provider> SavedProviders;
  // The key opencode.jsonc files the agent's provider under, when the
  // scaffolder knows it (a colliding name gets a numbered key); empty means
  // the provider's own OpenCode name.
  std::string OpencodeProviderKey;
};

// The files one agent program reads from the project: their paths, and the
// texts of the agent definition and of a skill. A runtime without agent
// files in the project (the ACP runtimes) has no renderer at all.
class AgentRuntimeRenderer {
 public:
  virtual ~AgentRuntimeRenderer() = default;
  virtual std::string RuntimeID() const = 0;
  virtual bool IsSupported() const { return true; }
  // The agent definition file at AgentRelPath(slug); fails for an empty slug.
  virtual base::Result<RenderOp> RenderAgent(const agentproto::GlobalAgentScaffold& frame,
                                             const RenderContext& ctx) const = 0;
  // A skill's SKILL.md: the registry's text, or a placeholder telling the
  // user how to install it when the page cannot be had. Fails only for an
  // empty slug or id.
  virtual base::Result<RenderOp> RenderSkill(std::string_view slug, std::string_view skill_id) const = 0;
  // The agent definition file; "" for an empty slug. The slug is joined as
  // it comes: test it with ValidAgentSlug first.
  virtual std::string AgentRelPath(std::string_view slug) const = 0;
  // A skill's SKILL.md under its sanitised id; "" for an empty id.
  virtual std::string SkillRelPath(std::string_view skill_id) const = 0;
};

// Both renderers take skill texts from one fetcher; none means the
// process-wide one for the public registry.
class SkillRendering : public AgentRuntimeRenderer {
 public:
  explicit SkillRendering(std::shared_ptr<SkillFetcher> skills);
  base::Result<RenderOp> RenderSkill(std::string_view slug, std::string_view skill_id) const override;

 protected:
  virtual std::string ErrorPrefix() const = 0;

 private:
  std::shared_ptr<SkillFetcher> skills_;
};

// "claude_code": .claude/agents/<slug>.md and .claude/skills/<id>/SKILL.md.
class ClaudeCodeRenderer : public SkillRendering {
 public:
  explicit ClaudeCodeRenderer(std::shared_ptr<SkillFetcher> skills = nullptr) : SkillRendering(std::move(skills)) {}
  std::string RuntimeID() const override { return "claude_code"; }
  std::string AgentRelPath(std::string_view slug) const override;
  std::string SkillRelPath(std::string_view skill_id) const override;
  base::Result<RenderOp> RenderAgent(const agentproto::GlobalAgentScaffold& frame,
                                     const RenderContext& ctx) const override;

 protected:
  std::string ErrorPrefix() const override { return "claude_code renderer: "; }
};

// "opencode": .opencode/agents/<slug>.md and .opencode/skills/<id>/SKILL.md.
class OpenCodeRenderer : public SkillRendering {
 public:
  explicit OpenCodeRenderer(std::shared_ptr<SkillFetcher> skills = nullptr) : SkillRendering(std::move(skills)) {}
  std::string RuntimeID() const override { return "opencode"; }
  std::string AgentRelPath(std::string_view slug) const override;
  std::string SkillRelPath(std::string_view skill_id) const override;
  base::Result<RenderOp> RenderAgent(const agentproto::GlobalAgentScaffold& frame,
                                     const RenderContext& ctx) const override;

 protected:
  std::string ErrorPrefix() const override { return "opencode renderer: "; }
};

// The first saved provider with exactly this id, or none.
const providers::Provider* findSavedProvider(const std::vector<providers::Provider>& saved, std::string_view id);
// The name OpenCode knows a provider by: a saved custom provider's name
// when it has one, otherwise the id.
std::string providerKeyForOpencode(std::string_view provider_id, const std::vector<providers::Provider>& saved);

// The line the Claude Code renderer writes into an agent file, followed by
// the agent id; agent runs read it to learn which agent owns the file.
inline constexpr std::string_view kAgentIDMarker = "kelvane-agent-id: ";

}  // namespace runtimes
