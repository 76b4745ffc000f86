// The agent definition files of Claude Code and OpenCode, and the skill
// files both share.
#include <array>

#include "agentproto/global_agent.h"
#include "base/format.h"
#include "connectors/guides.h"
#include "connectors/registry.h"
#include "base/time.h"
#include "runtimes/agent_files.h"
#include "runtimes/chat_prompt.h"
#include "runtimes/claude/claude_help.h"
#include "runtimes/scaffold/skill_files.h"
#include "runtimes/scaffold/yaml_scalar.h"

namespace runtimes {

namespace {

// The chat tools every OpenCode agent may call without asking, in the order
// the file lists them.
constexpr std::array<std::string_view, 24> kAllowedChatTools = {
    "kv_post_message",   "kv_dm_user",        "kv_mention",        "kv_react",
    "kv_question",       "kv_create_task",    "kv_list_tasks",     "kv_delete_task",
    "kv_append_task_subtask", "kv_create_routine", "kv_list_routines", "kv_update_routine",
    "kv_delete_routine", "kv_create_tunnel",  "kv_list_tunnels",   "kv_get_tunnel",
    "kv_revoke_tunnel",  "kv_rotate_tunnel",  "kv_create_thread",  "kv_list_threads",
    "kv_get_thread",     "kv_edit_thread",    "kv_delete_thread",  "kv_open_in_files"};

}  // namespace

const providers::Provider* findSavedProvider(const std::vector<providers::Provider>& saved, std::string_view id) {
  for (const auto& p : saved)
    if (p.ID == id) return &p;
  return nullptr;
}

std::string providerKeyForOpencode(std::string_view provider_id, const std::vector<providers::Provider>& saved) {
  if (provider_id.rfind("custom_", 0) == 0) {
    if (const auto* p = findSavedProvider(saved, provider_id); p && !p->Name.empty()) return p->Name;
  }
  return std::string(provider_id);
}

SkillRendering::SkillRendering(std::shared_ptr<SkillFetcher> skills)
    : skills_(skills ? std::move(skills) : DefaultSkillFetcher()) {}

base::Result<RenderOp> SkillRendering::RenderSkill(std::string_view slug, std::string_view skill_id) const {
  if (slug.empty()) return base::Errorf("%sagentSlug is required", ErrorPrefix());
  if (skill_id.empty()) return base::Errorf("%sskillID is required", ErrorPrefix());
  // An id that is not one folder name would put the file outside the
  // skills folder (or on top of another skill).
  if (!ValidSkillID(skill_id))
    return base::Errorf("%sskill id %q is not a single path segment", ErrorPrefix(), skill_id);
  RenderOp op;
  op.RelPath = SkillRelPath(skill_id);
  // A page that cannot be had still yields a file: one that says how to
  // install the skill by hand.
  auto body = skills_->Fetch(skill_id);
  op.Content = body.ok() ? *body : placeholderSkillBody(skills_->Registry(), slug, skill_id, skills_->Now());
  return op;
}

base::Result<RenderOp> ClaudeCodeRenderer::RenderAgent(const agentproto::GlobalAgentScaffold& f,
                                                       const RenderContext&) const {
  if (f.Slug.empty()) return base::Errorf("%sagent slug is required", ErrorPrefix());
  std::string out = "---\n";
  out += "name: " + f.Slug + "\n";
  if (!f.GlobalAgentID.empty()) out += "# " + std::string(kAgentIDMarker) + f.GlobalAgentID + "\n";
  if (!f.Description.empty()) out += "description: " + base::Quote(f.Description) + "\n";
  if (!f.ModelID.empty()) {
    const std::string model = NormalizeClaudeModelFor(f.ProviderID, f.ModelID);
    if (!model.empty()) out += "model: " + model + "\n";
  }
  out += "---\n\n";
  out += AgentFileBody(f);
  return RenderOp{AgentRelPath(f.Slug), std::move(out)};
}

base::Result<RenderOp> OpenCodeRenderer::RenderAgent(const agentproto::GlobalAgentScaffold& f,
                                                     const RenderContext& ctx) const {
  if (f.Slug.empty()) return base::Errorf("%sagent slug is required", ErrorPrefix());
  std::string out = "---\n";
  // Host texts are quoted whenever plain YAML would read them differently:
  // a line break or ": " would otherwise add keys of their own.
  if (!f.Description.empty()) out += "description: " + YAMLScalar(f.Description) + "\n";
  out += "mode: primary\n";
  if (!f.ModelID.empty()) {
    std::string line = f.ModelID;
    if (!f.ProviderID.empty()) {
      const std::string key = !ctx.OpencodeProviderKey.empty() ? ctx.OpencodeProviderKey
                                                               : providerKeyForOpencode(f.ProviderID, ctx.SavedProviders);
      line = key + "/" + f.ModelID;
    }
    out += "model: " + YAMLScalar(line) + "\n";
  }
  out += "permission:\n  skill:\n    \"*\": deny\n";
  for (const std::string& id : f.Skills) {
    // An id that cannot be a skill folder gets no permission; RenderSkill
    // reports it.
    if (id.empty() || !ValidSkillID(id)) continue;
    out += "    " + YAMLScalar(id) + ": allow\n";
  }
  for (const std::string& name : connectors::ConnectorSkillNames(f.Slug, f.Connectors))
    out += "    " + name + ": allow\n";
  for (std::string_view tool : kAllowedChatTools) out += "  " + std::string(tool) + ": allow\n";
  for (const std::string& line : connectors::opencodeConnectorPermissionLines(f.Slug, f.Connectors))
    out += line + "\n";
  out += "---\n\n";
  out += AgentFileBody(f);
  return RenderOp{AgentRelPath(f.Slug), std::move(out)};
}

}  // namespace runtimes
