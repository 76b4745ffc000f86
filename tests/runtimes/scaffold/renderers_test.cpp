// The agent and skill files of both renderers, and where skill texts come
// from: the registry page (cached), or a placeholder.
#include <gtest/gtest.h>

#include <atomic>

#include "agentproto/global_agent.h"
#include "runtimes/agent_files.h"
#include "runtimes/scaffold/skill_files.h"

namespace runtimes {
namespace {

const SkillRegistry kRegistry{"https://reg.test/", "reg.test", "https://reg.test"};

// A fetcher whose pages are answered by a table; counts the requests.
struct FakeRegistry {
  // Keyed by full URL. A URL missing from the table is answered with a 404 page rather than a
  // failed result, so the fetcher sees an HTTP failure.
  std::map<std::string, SkillPage> pages;
  // Atomic because the fetch callback may be called from more than one thread. Tests compare it
  // with expected counts to tell cache hits from real requests.
  std::atomic<int> requests{0};
  // A fixed clock that tests move forward to step through cache expiry. The placeholder's
  // _fetch_failed_at line prints it.
  base::Time now = *base::ParseRFC3339("2026-03-01T09:30:00Z");
  // Each call builds a new fetcher, but all of them capture this, so they share one page table,
  // counter and clock. The FakeRegistry must outlive every fetcher it hands out. The page parser
  // passes text through unchanged, so a page's text is the skill body.
  std::shared_ptr<SkillFetcher> Fetcher() {
    return std::make_shared<SkillFetcher>(
        kRegistry, [](std::string_view page) { return std::string(page); },
        [this](const std::string& url, size_t) -> base::Result<SkillPage> {
          // Counted before the lookup, so requests that end in 404 count too.
          ++requests;
          auto it = pages.find(url);
          if (it == pages.end()) return SkillPage{404, "gone"};
          return it->second;
        },
        [this] { return now; });
  }
};

// A base opencode-style frame with one well-formed owner/repo/skill id; the edge-case table edits
// copies of it.
agentproto::GlobalAgentScaffold Frame() {
  agentproto::GlobalAgentScaffold f;
  f.Slug = "writer";
  f.Description = "Writes posts";
  f.ProviderID = "openai";
  f.ModelID = "gpt-5";
  f.Skills = {"acme/tools/lint"};
  f.SystemPrompt = "Write.";
  return f;
}

TEST(Renderers, TheTwoExamplesByteForByte) {
  FakeRegistry reg;
  agentproto::GlobalAgentScaffold c;
  c.Slug = "reviewer";
  c.GlobalAgentID = "ag-1";
  c.Description = "Reviews code";
  c.ProviderID = "anthropic";
  c.ModelID = "claude-sonnet-4.5";
  c.SystemPrompt = "Be brief.";
  // Claude output turns dots in the model id into dashes (claude-sonnet-4.5 becomes
  // claude-sonnet-4-5), writes the agent id as a YAML comment line, and quotes the description.
  auto claude = ClaudeCodeRenderer(reg.Fetcher()).RenderAgent(c, {});
  ASSERT_TRUE(claude.ok());
  EXPECT_EQ(claude->RelPath, ".claude/agents/reviewer.md");
  EXPECT_EQ(claude->Content,
            "---\nname: reviewer\n# kelvane-agent-id: ag-1\ndescription: \"Reviews code\"\nmodel: claude-sonnet-4-5\n"
            "---\n\nBe brief.\n");

  // The opencode file leaves this description unquoted. Skills get a default deny on "*" followed
  // by one allow per listed skill. A fixed tool list is allowed, and "kvc_*" is denied last.
  auto oc = OpenCodeRenderer(reg.Fetcher()).RenderAgent(Frame(), {});
  ASSERT_TRUE(oc.ok());
  EXPECT_EQ(oc->RelPath, ".opencode/agents/writer.md");
  std::string want =
      "---\ndescription: Writes posts\nmode: primary\nmodel: openai/gpt-5\npermission:\n  skill:\n    \"*\": deny\n"
      "    acme/tools/lint: allow\n";
  // The comparison is byte for byte, so this list must match the renderer's order exactly.
  for (const char* tool :
       {"kv_post_message", "kv_dm_user", "kv_mention", "kv_react", "kv_question", "kv_create_task", "kv_list_tasks",
        "kv_delete_task", "kv_append_task_subtask", "kv_create_routine", "kv_list_routines", "kv_update_routine",
        "kv_delete_routine", "kv_create_tunnel", "kv_list_tunnels", "kv_get_tunnel", "kv_revoke_tunnel",
        "kv_rotate_tunnel", "kv_create_thread", "kv_list_threads", "kv_get_thread", "kv_edit_thread",
        "kv_delete_thread", "kv_open_in_files"})
    want += std::string("  ") + tool + ": allow\n";
  want += "  \"kvc_*\": deny\n---\n\nWrite.\n";
  EXPECT_EQ(oc->Content, want);
}

// The front-matter lines of a rendered agent file (between the "---").
std::vector<std::string> FrontMatter(const std::string& text) {
  std::vector<std::string> lines;
  // Assumes the text opens with "---\n", which both renderers write.
  size_t pos = 4;  // past "---\n"
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    // Stops at the closing marker, so lines from the system prompt below it are never counted.
    if (line == "---") break;
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// Only a whole-line match counts; a prefix is not enough.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Renderers, EdgeCases) {
  FakeRegistry reg;
  const ClaudeCodeRenderer claude(reg.Fetcher());
  const OpenCodeRenderer opencode(reg.Fetcher());
  providers::Provider named{.ID = "custom_loop", .Name = "Loop Models"};
  providers::Provider unnamed{.ID = "custom_anon"};
  // The second field is a provider key from opencode.jsonc. The suffixed-key case shows it
  // overrides the saved provider's name in the model line.
  const RenderContext saved{{named, unnamed}, ""};

  struct Case {
    std::string name;
    std::function<void(agentproto::GlobalAgentScaffold&)> edit;
    const AgentRuntimeRenderer* renderer;
    RenderContext ctx;
    std::vector<std::string> want_lines;    // front-matter lines that must be there
    std::vector<std::string> absent_lines;  // and lines that must not
    // A count of 1 in the first case means only the name line is left once id, description and
    // model are gone.
    size_t want_count = 0;                  // 0: not checked
  };
  const std::vector<Case> cases = {
      {"claude without id, description or model",
       [](auto& f) { f.Description.clear(), f.ModelID.clear(); }, &claude, {}, {"name: writer"}, {}, 1},
      {"claude quotes a quote and a line break",
       [](auto& f) { f.Description = "say \"hi\"\nbash: allow"; }, &claude, {},
       {"description: \"say \\\"hi\\\"\\nbash: allow\""}, {}, 0},
      {"opencode quotes them too, so no key is added",
       [](auto& f) { f.Description = "say \"hi\"\nbash: allow"; }, &opencode, {},
       {"description: \"say \\\"hi\\\"\\nbash: allow\""}, {"bash: allow"}, 0},
      {"opencode quotes a description YAML would read as a boolean or holding ': '",
       [](auto& f) { f.Description = "yes"; }, &opencode, {}, {"description: \"yes\""}, {}, 0},
      {"custom provider under its saved name", [](auto& f) { f.ProviderID = "custom_loop"; }, &opencode, saved,
       {"model: Loop Models/gpt-5"}, {}, 0},
      {"custom provider without a saved name", [](auto& f) { f.ProviderID = "custom_anon"; }, &opencode, saved,
       {"model: custom_anon/gpt-5"}, {}, 0},
      {"custom provider not saved", [](auto& f) { f.ProviderID = "custom_gone"; }, &opencode, saved,
       {"model: custom_gone/gpt-5"}, {}, 0},
      {"a suffixed key from opencode.jsonc wins", [](auto& f) { f.ProviderID = "custom_loop"; }, &opencode,
       RenderContext{{named}, "Loop Models (1)"}, {"model: Loop Models (1)/gpt-5"}, {}, 0},
      {"empty provider id", [](auto& f) { f.ProviderID.clear(); }, &opencode, {}, {"model: gpt-5"}, {}, 0},
      {"empty model", [](auto& f) { f.ModelID.clear(); }, &opencode, {}, {}, {"model: openai/"}, 0},
      {"openrouter keeps anthropic/",
       [](auto& f) { f.ProviderID = "openrouter", f.ModelID = " anthropic/claude-sonnet-4.5 "; }, &claude, {},
       {"model: anthropic/claude-sonnet-4.5"}, {}, 0},
      {"empty, backslash and unsafe skill ids",
       [](auto& f) { f.Skills = {"", "a\\b/c", "x/y #z", "../..", "bash: allow"}; }, &opencode, {},
       {"    a\\b/c: allow", "    \"x/y #z\": allow"}, {"    : allow", "    ../..: allow"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Frame();
    c.edit(f);
    auto op = c.renderer->RenderAgent(f, c.ctx);
    ASSERT_TRUE(op.ok());
    const auto lines = FrontMatter(op->Content);
    for (const auto& l : c.want_lines) EXPECT_TRUE(Has(lines, l)) << l << "\n" << op->Content;
    for (const auto& l : c.absent_lines) EXPECT_FALSE(Has(lines, l)) << l << "\n" << op->Content;
    // rfind with position 0 is a starts-with test. No front-matter line may begin with "bash:",
    // which shows that descriptions and skill ids holding a line break or ": " cannot add a YAML
    // key.
    for (const auto& l : lines) EXPECT_NE(l.rfind("bash:", 0), 0u) << op->Content;
    if (c.want_count) {
      EXPECT_EQ(lines.size(), c.want_count) << op->Content;
    }
  }
  // A backslash becomes "--" and a slash becomes "__", so "a\\b/c" gives the folder a--b__c.
  EXPECT_EQ(opencode.SkillRelPath("a\\b/c"), ".opencode/skills/a--b__c/SKILL.md");
}

TEST(Renderers, MissingSlugOrSkillAndUnsafeSkillIDsAreErrors) {
  FakeRegistry reg;
  const OpenCodeRenderer opencode(reg.Fetcher());
  const ClaudeCodeRenderer claude(reg.Fetcher());
  auto f = Frame();
  f.Slug.clear();
  EXPECT_EQ(opencode.RenderAgent(f, {}).error().Message(), "opencode renderer: agent slug is required");
  EXPECT_EQ(claude.RenderAgent(f, {}).error().Message(), "claude_code renderer: agent slug is required");
  EXPECT_EQ(opencode.RenderSkill("", "a/b/c").error().Message(), "opencode renderer: agentSlug is required");
  EXPECT_EQ(claude.RenderSkill("w", "").error().Message(), "claude_code renderer: skillID is required");
  EXPECT_EQ(opencode.RenderSkill("w", "..").error().Message(),
            "opencode renderer: skill id \"..\" is not a single path segment");
  // Slug and skill-id checks fail before the fetcher is reached, so no request is made.
  EXPECT_EQ(reg.requests, 0);
}

TEST(SkillFiles, FetchedTextOrPlaceholder) {
  FakeRegistry reg;
  reg.pages["https://reg.test/acme/tools/lint"] = {200, "# Lint\n"};
  auto fetcher = reg.Fetcher();
  const OpenCodeRenderer opencode(fetcher);
  auto ok = opencode.RenderSkill("writer", "acme/tools/lint");
  ASSERT_TRUE(ok.ok());
  // Each slash becomes "__": acme/tools/lint gives acme__tools__lint. The fetched page text is
  // written as the file unchanged.
  EXPECT_EQ(ok->RelPath, ".opencode/skills/acme__tools__lint/SKILL.md");
  EXPECT_EQ(ok->Content, "# Lint\n");

  // The three id forms' placeholders, golden.
  const std::string common_end = "to fetch and install the full SKILL.md body.\n\n";
  // This URL is not in the table, so the fetch gets a 404 and a placeholder is rendered. Its
  // _fetch_failed_at line takes the clock time.
  auto missing = opencode.RenderSkill("writer", "acme/gone/skill");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->Content,
            "---\nname: acme/gone/skill\ndescription: Skill placeholder for acme/gone/skill. Install the real content "
            "with the command below.\n_fetch_failed_at: 2026-03-01T09:30:00Z\n---\n# acme/gone/skill\n\nThis skill "
            "was registered by Kelvane agent `writer`. Run:\n\n```sh\nnpx skills add acme/gone/skill\n```\n" +
                common_end);
  // Called with an empty last argument, the placeholder has no _fetch_failed_at line. An id
  // without any slash gets the note about the missing owner/repo prefix.
  EXPECT_EQ(placeholderSkillBody(kRegistry, "w", "lint", {}),
            "---\nname: lint\ndescription: Skill placeholder for lint. Install the real content with the command "
            "below.\n---\n# lint\n\nThis skill was registered by Kelvane agent `w`. Run:\n\n```sh\nnpx skills add "
            "lint\n```\n" +
                common_end +
                "> Skill id \"lint\" is missing the `owner/repo` prefix. The registry's detail pages live at "
                "`https://reg.test/<owner>/<repo>/<skill>`; the scaffolder fetches the real content only when the id "
                "has 2 slashes. Use the format returned by `npx skills search <query>` or the leaderboard at "
                "https://reg.test.\n");
  // With one slash the note changes to name the slash count. Only the text after the shared ending
  // is compared.
  const std::string one = placeholderSkillBody(kRegistry, "w", "acme/lint", {});
  EXPECT_EQ(one.substr(one.find(common_end) + common_end.size()),
            "> Skill id \"acme/lint\" has only 1 slash(es); reg.test needs the full `owner/repo/skill` triple to "
            "locate the detail page.\n");
}

TEST(SkillFiles, CacheKeepsTextsForeverAndErrorsFiveMinutes) {
  FakeRegistry reg;
  reg.pages["https://reg.test/a/b/ok"] = {200, "body"};
  auto fetcher = reg.Fetcher();
  const base::Time start = reg.now;

  // The 404 is cached, so the second call returns the same error without a request.
  EXPECT_EQ(fetcher->Fetch("a/b/missing").error().Message(), "fetchSkillBody: GET https://reg.test/a/b/missing: HTTP 404");
  EXPECT_EQ(fetcher->Fetch("a/b/missing").error().Message(), "fetchSkillBody: GET https://reg.test/a/b/missing: HTTP 404");
  EXPECT_EQ(reg.requests, 1);
  // At 299 seconds the cached error still stands. At 300 the entry has expired, so the fix-up page
  // is fetched as the second request.
  reg.now = start.Add(std::chrono::seconds(299));
  EXPECT_FALSE(fetcher->Fetch("a/b/missing").ok());
  EXPECT_EQ(reg.requests, 1);
  reg.now = start.Add(std::chrono::seconds(300));
  reg.pages["https://reg.test/a/b/missing"] = {200, "now here"};
  EXPECT_EQ(*fetcher->Fetch("a/b/missing"), "now here");
  EXPECT_EQ(reg.requests, 2);

  // A fetched body is cached with no expiry. It is still returned after the page is removed and
  // 1000 hours pass, and the count of 3 shows no new request.
  EXPECT_EQ(*fetcher->Fetch("a/b/ok"), "body");
  reg.pages.erase("https://reg.test/a/b/ok");
  reg.now = start.Add(std::chrono::hours(1000));
  EXPECT_EQ(*fetcher->Fetch("a/b/ok"), "body");
  EXPECT_EQ(reg.requests, 3);

  // Malformed ids never reach the network and are never cached.
  EXPECT_EQ(fetcher->Fetch("").error().Message(), "fetchSkillBody: empty skillID");
  EXPECT_EQ(fetcher->Fetch("a/b").error().Message(),
            "fetchSkillBody: skillID \"a/b\" has fewer than 2 slashes (need owner/repo/skill)");
  EXPECT_EQ(reg.requests, 3);

  // A page with no text is an error of its own.
  reg.pages["https://reg.test/a/b/empty"] = {200, ""};
  EXPECT_EQ(fetcher->Fetch("a/b/empty").error().Message(), "fetchSkillBody: parsed body empty for \"a/b/empty\"");
}

}  // namespace
}  // namespace runtimes
