/*
 * Checks agent slugs and skill ids against the one-path-segment rule, turns them into
 * project-relative paths for the Claude Code and OpenCode renderers, and keeps renderers in a
 * registry keyed by runtime id. A skill id goes through sanitizeSkillID both when it is checked
 * and when it is joined, so the name that passes the check is the same name used in the path.
 */
#include "runtimes/agent_files.h"

#include "runtimes/scaffolder.h"

namespace runtimes {

namespace {

constexpr size_t kMaxSegmentBytes = 128;

std::string Under(std::string_view folder, std::string_view name, std::string_view suffix) {
  std::string out;
  out.reserve(folder.size() + name.size() + suffix.size());
  out.append(folder).append(name).append(suffix);
  return out;
}

}  // namespace

bool ValidAgentSlug(std::string_view slug) {
  if (slug.empty() || slug == "." || slug == ".." || slug.size() > kMaxSegmentBytes) return false;
  for (char ch : slug) {
    // The cast keeps bytes of 128 and above positive, so UTF-8 lead and continuation bytes are not
    // caught by the below-32 test.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c == ':' || c < 32 || c == 127) return false;
  }
  return true;
}

std::string sanitizeSkillID(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  // One byte becomes two for each separator: "owner/re\po" (11 bytes) becomes "owner__re--po" (13
  // bytes).
  for (char c : id) {
    if (c == '/')
      out += "__";
    else if (c == '\\')
      out += "--";
    else
      out += c;
  }
  return out;
}

bool ValidSkillID(std::string_view id) { return ValidAgentSlug(sanitizeSkillID(id)); }

// An empty slug yields "" rather than ".claude/agents/.md"; any other slug is joined unchecked.
std::string ClaudeCodeRenderer::AgentRelPath(std::string_view slug) const {
  return slug.empty() ? std::string() : Under(".claude/agents/", slug, ".md");
}

std::string ClaudeCodeRenderer::SkillRelPath(std::string_view skill_id) const {
  return skill_id.empty() ? std::string() : Under(".claude/skills/", sanitizeSkillID(skill_id), "/SKILL.md");
}

std::string OpenCodeRenderer::AgentRelPath(std::string_view slug) const {
  return slug.empty() ? std::string() : Under(".opencode/agents/", slug, ".md");
}

std::string OpenCodeRenderer::SkillRelPath(std::string_view skill_id) const {
  return skill_id.empty() ? std::string() : Under(".opencode/skills/", sanitizeSkillID(skill_id), "/SKILL.md");
}

// Null renderers, empty ids and repeated ids are skipped, so the first renderer given for an id is
// the one kept.
RuntimeRendererRegistry::RuntimeRendererRegistry(std::vector<std::shared_ptr<const AgentRuntimeRenderer>> renderers) {
  for (auto& r : renderers) {
    if (!r) continue;
    std::string id = r->RuntimeID();
    if (id.empty() || by_runtime_.count(id)) continue;
    by_runtime_.emplace(id, std::move(r));
  }
  // ids_ therefore follows the map's key order, not the order of the argument.
  for (const auto& [id, _] : by_runtime_) ids_.push_back(id);  // the map keeps byte order
}

std::shared_ptr<const AgentRuntimeRenderer> RuntimeRendererRegistry::Get(std::string_view runtime) const {
  auto it = by_runtime_.find(runtime);
  // Null for an unknown runtime id.
  return it == by_runtime_.end() ? nullptr : it->second;
}

std::shared_ptr<const RuntimeRendererRegistry> DefaultRendererRegistry() {
  // A function-local static, built once on the first call and shared by every caller afterwards;
  // its ids list "claude_code" before "opencode".
  static const auto registry = std::make_shared<const RuntimeRendererRegistry>(
      std::vector<std::shared_ptr<const AgentRuntimeRenderer>>{std::make_shared<OpenCodeRenderer>(),
                                                               std::make_shared<ClaudeCodeRenderer>()});
  return registry;
}

}  // namespace runtimes
