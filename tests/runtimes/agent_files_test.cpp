// Where agent files live and which slugs and skill ids may name them: the
// rules every writer and deleter of an agent's files tests first.
#include <gtest/gtest.h>

#include "runtimes/agent_files.h"
#include "runtimes/scaffolder.h"

namespace runtimes {
namespace {

TEST(AgentFiles, SingleSegmentRuleForSlugsAndSkillIDs) {
  struct Case {
    std::string name;
    bool slug_ok, skill_ok;
  };
  const std::string max(128, 'a');
  const std::vector<Case> cases = {
      {"reviewer", true, true},
      {"héllo-wörld", true, true},  // multi-byte UTF-8 is fine
      {max, true, true},
      {max + "a", false, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"...", true, true},
      {"a/b", false, true},   // a skill's "/" becomes "__"
      {"a\\b", false, true},  // and "\" becomes "--"
      {"../x", false, true},  // "..__x" is one harmless segment
      {"a:b", false, false},
      {"a\tb", false, false},
      {std::string("a\x1f"), false, false},
      {std::string("a\x7f"), false, false},
      {std::string(1, '\0'), false, false},
      // 127 bytes with one "/" is 128 after sanitising; two push it past.
      {std::string(63, 'a') + "/" + std::string(63, 'b'), false, true},
      {std::string(62, 'a') + "/" + std::string(62, 'b') + "/c", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidAgentSlug(c.name), c.slug_ok);
    EXPECT_EQ(ValidSkillID(c.name), c.skill_ok);
  }
  EXPECT_EQ(sanitizeSkillID("owner/repo/skill"), "owner__repo__skill");
  EXPECT_EQ(sanitizeSkillID("a\\b/c"), "a--b__c");
}

TEST(AgentFiles, RendererPathsAndRegistry) {
  const ClaudeCodeRenderer claude;
  const OpenCodeRenderer opencode;
  EXPECT_EQ(claude.AgentRelPath("reviewer"), ".claude/agents/reviewer.md");
  EXPECT_EQ(opencode.AgentRelPath("reviewer"), ".opencode/agents/reviewer.md");
  EXPECT_EQ(claude.SkillRelPath("acme/tools/lint"), ".claude/skills/acme__tools__lint/SKILL.md");
  EXPECT_EQ(opencode.SkillRelPath("a\\b/c"), ".opencode/skills/a--b__c/SKILL.md");
  for (const AgentRuntimeRenderer* r : {static_cast<const AgentRuntimeRenderer*>(&claude),
                                        static_cast<const AgentRuntimeRenderer*>(&opencode)}) {
    EXPECT_EQ(r->AgentRelPath(""), "");
    EXPECT_EQ(r->SkillRelPath(""), "");
  }

  // The daemon registers OpenCode first; ids still come out in byte order,
  // and the first renderer of an id wins.
  auto registry = DefaultRendererRegistry();
  EXPECT_EQ(registry->SupportedRuntimes(), (std::vector<std::string>{"claude_code", "opencode"}));
  EXPECT_EQ(registry->Get("opencode")->RuntimeID(), "opencode");
  EXPECT_EQ(registry->Get(""), nullptr);
  EXPECT_EQ(registry->Get("codex_cli"), nullptr);
  auto first = std::make_shared<OpenCodeRenderer>();
  RuntimeRendererRegistry twice({first, std::make_shared<OpenCodeRenderer>(), nullptr});
  EXPECT_EQ(twice.Get("opencode"), first);
  EXPECT_EQ(twice.SupportedRuntimes(), std::vector<std::string>{"opencode"});
}

}  // namespace
}  // namespace runtimes
