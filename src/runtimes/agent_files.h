// Where an agent program reads an agent's files in the project, and the
// rules a slug or skill id must pass before it is joined into such a path.
// The host names both; a name that is not one plain path segment could walk
// out of the agents' folders, so writers and deleters test it first.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace runtimes {

// One path segment: not empty, not "." or "..", at most 128 bytes, and no
// "/", "\", ":", control character (below 32) or DEL. Other bytes, multi-byte
// UTF-8 included, are allowed.
bool ValidAgentSlug(std::string_view slug);

// A skill id's folder name: each "/" becomes "__" and each "\" "--", in one
// left-to-right pass, so owner/repo/skill lives in owner__repo__skill.
std::string sanitizeSkillID(std::string_view id);

// The sanitised id is one path segment (each "/" and "\" counts two bytes).
bool ValidSkillID(std::string_view id);

// The project-relative paths of one runtime's agent files, with forward
// slashes. A runtime without agent files in the project (the ACP runtimes)
// has no renderer at all.
class AgentRuntimeRenderer {
 public:
  virtual ~AgentRuntimeRenderer() = default;
  virtual std::string RuntimeID() const = 0;
  // The agent definition file; "" for an empty slug. The slug is joined as
  // it comes: test it with ValidAgentSlug first.
  virtual std::string AgentRelPath(std::string_view slug) const = 0;
  // A skill's SKILL.md under its sanitised id; "" for an empty id.
  virtual std::string SkillRelPath(std::string_view skill_id) const = 0;
};

// "claude_code": .claude/agents/<slug>.md and .claude/skills/<id>/SKILL.md.
class ClaudeCodeRenderer : public AgentRuntimeRenderer {
 public:
  std::string RuntimeID() const override { return "claude_code"; }
  std::string AgentRelPath(std::string_view slug) const override;
  std::string SkillRelPath(std::string_view skill_id) const override;
};

// "opencode": .opencode/agents/<slug>.md and .opencode/skills/<id>/SKILL.md.
class OpenCodeRenderer : public AgentRuntimeRenderer {
 public:
  std::string RuntimeID() const override { return "opencode"; }
  std::string AgentRelPath(std::string_view slug) const override;
  std::string SkillRelPath(std::string_view skill_id) const override;
};

// The line the Claude Code renderer writes into an agent file, followed by
// the agent id; agent runs read it to learn which agent owns the file.
inline constexpr std::string_view kAgentIDMarker = "kelvane-agent-id: ";

}  // namespace runtimes
