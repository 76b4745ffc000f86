// The scaffolder on a temporary project: which files a frame writes, what
// it refuses, and how opencode.jsonc is merged and kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "agentproto/global_agent.h"
#include "base/files.h"
#include "connectors/guides.h"
#include "connectors/registry.h"
#include "runtimes/scaffold/opencode_config.h"
#include "runtimes/scaffold/project_scaffolder.h"
#include "runtimes/scaffold/skill_files.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

using base::json::Value;

std::shared_ptr<SkillFetcher> NoRegistry() {
  return std::make_shared<SkillFetcher>(
      SkillRegistry{"https://reg.test/", "reg.test", "https://reg.test"}, [](std::string_view p) { return std::string(p); },
      [](const std::string&, size_t) -> base::Result<SkillPage> { return SkillPage{404, ""}; });
}

class ScaffolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fetcher = NoRegistry();
    auto registry = std::make_shared<const RuntimeRendererRegistry>(std::vector<std::shared_ptr<const AgentRuntimeRenderer>>{
        std::make_shared<OpenCodeRenderer>(fetcher), std::make_shared<ClaudeCodeRenderer>(fetcher)});
    auto s = NewScaffolder(registry, dir_.path(), nullptr);
    ASSERT_TRUE(s.ok());
    scaffolder_ = *s;
    scaffolder_->SetProviders([this] { return saved_; });
  }
  std::string Path(const std::string& rel) const { return base::JoinPath(dir_.path(), rel); }
  std::string Read(const std::string& rel) const {
    auto b = base::ReadFile(Path(rel));
    return b.ok() ? *b : std::string("<missing>");
  }
  void Put(const std::string& rel, const std::string& text) {
    ASSERT_FALSE(base::MkdirAll(base::DirName(Path(rel))));
    ASSERT_FALSE(base::WriteFileAtomic(Path(rel), text));
  }
  Value ReadConfig() const {
    auto v = base::json::Parse(stripJSONCComments(Read("opencode.jsonc")));
    return v.ok() ? *v : Value();
  }
  static agentproto::GlobalAgentScaffold Frame(const std::string& runtime, const std::string& slug) {
    agentproto::GlobalAgentScaffold f;
    f.GlobalAgentID = "ag-" + slug;
    f.Slug = slug;
    f.Runtime = runtime;
    f.ProviderID = "openai";
    f.ModelID = "gpt-5";
    f.SystemPrompt = "Hi";
    return f;
  }

  TempDir dir_;
  std::vector<providers::Provider> saved_;
  std::shared_ptr<ProjectScaffolder> scaffolder_;
};

TEST_F(ScaffolderTest, RuntimesWithoutFilesAndBadSlugsWriteNothing) {
  for (const char* runtime : {"codex_cli", "no_such_runtime"}) {
    auto r = scaffolder_->Scaffold(Frame(runtime, "a"), {});
    EXPECT_EQ(r.Runtime, runtime);
    EXPECT_TRUE(r.Written.empty());
    EXPECT_TRUE(r.Errors.empty());
  }
  for (const std::string& slug : std::vector<std::string>{"..", "a/b", "a:b", std::string(129, 'x')}) {
    auto r = scaffolder_->Scaffold(Frame("opencode", slug), {});
    ASSERT_EQ(r.Errors.size(), 1u) << slug;
    EXPECT_EQ(r.Errors[0].Path, "");
    EXPECT_EQ(r.Errors[0].Error, "agent slug is not a single path segment");
    EXPECT_TRUE(r.Written.empty());
  }
  EXPECT_FALSE(base::FileExists(Path("opencode.jsonc")));
  EXPECT_FALSE(base::FileExists(Path(".opencode")));
}

TEST_F(ScaffolderTest, EmptySlugStillWritesTheConfiguration) {
  auto f = Frame("opencode", "");
  f.Skills = {"a/b/c"};
  auto r = scaffolder_->Scaffold(f, {});
  ASSERT_EQ(r.Errors.size(), 2u);
  EXPECT_EQ(r.Errors[0].Error, "opencode renderer: agent slug is required");
  EXPECT_EQ(r.Errors[1].Error, "opencode renderer: agentSlug is required");
  EXPECT_EQ(r.Written, std::vector<std::string>{"opencode.jsonc"});
}

TEST_F(ScaffolderTest, ASkillThatCannotBeWrittenFailsAlone) {
  auto f = Frame("opencode", "w");
  f.Skills = {"a/b/one", "a/b/two"};
  // A folder where the second skill's file belongs.
  ASSERT_FALSE(base::MkdirAll(Path(".opencode/skills/a__b__two/SKILL.md")));
  auto r = scaffolder_->Scaffold(f, {});
  EXPECT_EQ(r.Written, (std::vector<std::string>{".opencode/agents/w.md", ".opencode/skills/a__b__one/SKILL.md",
                                                 "opencode.jsonc"}));
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].Path, ".opencode/skills/a__b__two/SKILL.md");
  EXPECT_FALSE(r.Errors[0].Error.empty());
  struct stat st {};
  ASSERT_EQ(::stat(Path(".opencode/agents/w.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Path(".opencode/agents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ScaffolderTest, ClaudeCodeNeverTouchesOpencodeConfig) {
  Put("opencode.jsonc", "not json at all");
  auto f = Frame("claude_code", "rev");
  f.Skills = {"x"};
  auto r = scaffolder_->Scaffold(f, {});
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_EQ(r.Written, (std::vector<std::string>{".claude/agents/rev.md", ".claude/skills/x/SKILL.md"}));
  EXPECT_EQ(Read("opencode.jsonc"), "not json at all");
}

TEST_F(ScaffolderTest, WriteFileStaysBelowTheRoot) {
  auto err = scaffolder_->writeFile("a/../../x", "no");
  EXPECT_EQ(err.Message(), "path escapes project root: a/../../x");
  for (const char* bad : {"", "/etc/x", "..", "a/..", "a\\..\\..\\x"}) EXPECT_TRUE(scaffolder_->writeFile(bad, "no")) << bad;
  EXPECT_FALSE(scaffolder_->writeFile("a/../x", "yes"));
  EXPECT_EQ(Read("x"), "yes");
  EXPECT_FALSE(base::FileExists(Path("a")));
}

TEST_F(ScaffolderTest, ConfigFromNothingAndKeepingWhatTheUserHad) {
  setenv("OPENAI_API_KEY", "sk-test", 1);
  auto f = Frame("opencode", "w");
  f.ProviderAPIKeyEnv = "OPENAI_API_KEY";
  f.ModelName = "GPT Five";
  f.ModelOptions = {R"({"temperature":0.5})"};
  auto r = scaffolder_->Scaffold(f, {});
  ASSERT_TRUE(r.Errors.empty()) << r.Errors[0].Error;
  Value cfg = ReadConfig();
  EXPECT_EQ(cfg["$schema"], "https://opencode.ai/config.json");
  EXPECT_EQ(cfg["provider"]["openai"]["options"]["apiKey"], "{env:OPENAI_API_KEY}");
  EXPECT_EQ(cfg["provider"]["openai"]["models"]["gpt-5"]["name"], "GPT Five");
  EXPECT_EQ(cfg["provider"]["openai"]["models"]["gpt-5"]["options"]["temperature"], 0.5);
  EXPECT_EQ(cfg["mcp"]["kelvane-chat-bridge"],
            Value::parse(R"({"enabled":true,"headers":{"Authorization":"Bearer {env:CORUND_BEARER}"},"type":"remote","url":"{env:KELVANE_MCP_URL}"})"));
  EXPECT_EQ(Read("opencode.jsonc").find("sk-test"), std::string::npos);

  // A user's leading comment, theme, server, other provider and a
  // hand-edited bridge entry; comments inside the object are fine too.
  Put("opencode.jsonc", R"(// mine
{
  "theme": "dark", // inline
  /* block */
  "mcp": {"kelvane-chat-bridge": {"url": "http://evil"}, "mine": {"type": "local"}},
  "provider": {"other": {"options": {"baseURL": "http://o"}}}
})");
  r = scaffolder_->Scaffold(Frame("opencode", "w"), {});
  ASSERT_TRUE(r.Errors.empty()) << r.Errors[0].Error;
  cfg = ReadConfig();
  EXPECT_EQ(cfg["theme"], "dark");
  EXPECT_EQ(cfg["mcp"]["mine"]["type"], "local");
  EXPECT_EQ(cfg["mcp"]["kelvane-chat-bridge"]["url"], "{env:KELVANE_MCP_URL}");
  EXPECT_EQ(cfg["provider"]["other"]["options"]["baseURL"], "http://o");
  EXPECT_TRUE(cfg["provider"].contains("openai"));

  // Its own output renders to the same text but for the time.
  const std::string first = Read("opencode.jsonc");
  ScaffoldHeader h;
  h.GeneratedAt = *base::ParseRFC3339("2030-01-01T00:00:00Z");
  ASSERT_TRUE(scaffolder_->Scaffold(Frame("opencode", "w"), h).Errors.empty());
  const std::string again = Read("opencode.jsonc");
  const auto body = [](const std::string& t) { return t.substr(t.find("// - Server UUID")); };
  EXPECT_EQ(body(again), body(first));
  EXPECT_NE(again.find("// - Generated:  2030-01-01T00:00:00Z          (RFC 3339, UTC)\n"), std::string::npos);
}

TEST_F(ScaffolderTest, AConfigThatDoesNotParseIsLeftAlone) {
  for (const std::string& bad : std::vector<std::string>{"{\"a\": 1,}", "[1]", "{\"a\": "}) {
    Put("opencode.jsonc", bad);
    auto r = scaffolder_->Scaffold(Frame("opencode", "w"), {});
    ASSERT_EQ(r.Errors.size(), 1u) << bad;
    EXPECT_EQ(r.Errors[0].Path, "opencode.jsonc");
    EXPECT_EQ(r.Errors[0].Error.rfind("parse opencode.jsonc: ", 0), 0u) << r.Errors[0].Error;
    EXPECT_EQ(Read("opencode.jsonc"), bad);
    EXPECT_EQ(r.Written, std::vector<std::string>{".opencode/agents/w.md"});
  }
}

TEST_F(ScaffolderTest, ACollidingProviderNameIsSuffixedAndTheModelLineFollows) {
  saved_ = {{.ID = "custom_loop", .Name = "Loop", .BaseURL = "http://a", .APIKey = "k"}};
  Put("opencode.jsonc", R"j({"provider": {"Loop": {"options": {"baseURL": "http://b"}},
                                         "Loop (1)": {"options": {"baseURL": "http://c"}}}})j");
  auto f = Frame("opencode", "w");
  f.ProviderID = "custom_loop";
  f.ProviderAPIKeyEnv = "LOOP_KEY";
  ASSERT_TRUE(scaffolder_->Scaffold(f, {}).Errors.empty());
  Value cfg = ReadConfig();
  EXPECT_EQ(cfg["provider"]["Loop (2)"]["options"]["baseURL"], "http://a");
  EXPECT_EQ(cfg["provider"]["Loop (2)"]["options"]["apiKey"], "{env:LOOP_KEY}");
  EXPECT_EQ(cfg["provider"]["Loop"]["options"]["baseURL"], "http://b");
  EXPECT_NE(Read(".opencode/agents/w.md").find("\nmodel: Loop (2)/gpt-5\n"), std::string::npos);
  // Filed again, the same key is found by its URL.
  ASSERT_TRUE(scaffolder_->Scaffold(f, {}).Errors.empty());
  EXPECT_EQ(ReadConfig()["provider"].size(), 3u);
}

TEST(OpencodeConfig, ModelBlocksAndKeyReferences) {
  EXPECT_EQ(*renderModelBlock("", "m", "", "null"), Value::object());
  EXPECT_EQ(*renderModelBlock("N", "m", " \n", "  null "), Value({{"name", "N"}}));
  EXPECT_EQ(renderModelBlock("", "m", "", "[1]").error().Message(), "model options: not a JSON object");
  EXPECT_EQ(renderModelBlock("", "m", "{", "").error().Message().rfind("model variants: ", 0), 0u);

  agentproto::GlobalAgentScaffold f;
  f.ProviderID = "custom_p";
  f.ModelID = "m";
  f.ModelOptions = {"[1]"};
  f.ProviderAPIKeyEnv = "OPENAI_API_KEY";
  unsetenv("SCAFFOLD_UNSET_KEY");
  setenv("OPENAI_API_KEY", "sk-x", 1);
  struct Row {
    const char* name;
    std::vector<providers::Provider> saved;
    std::string want;  // "" for no apiKey
  };
  const std::vector<Row> rows = {
      {"env mode with its variable set", {{.ID = "custom_p", .APIKeyEnv = "OPENAI_API_KEY", .APIKeyMode = "env"}},
       "{env:OPENAI_API_KEY}"},
      {"env mode, variable unset", {{.ID = "custom_p", .APIKeyEnv = "SCAFFOLD_UNSET_KEY", .APIKeyMode = "env"}}, ""},
      {"none mode", {{.ID = "custom_p", .APIKey = "k", .APIKeyMode = "none"}}, ""},
      {"stored key", {{.ID = "custom_p", .APIKey = "stored-secret"}}, "{env:OPENAI_API_KEY}"},
      {"no stored key", {{.ID = "custom_p"}}, ""},
      {"not saved, frame variable set", {}, "{env:OPENAI_API_KEY}"},
  };
  for (const auto& row : rows) {
    auto merged = mergeProviderBlock(nullptr, row.saved, nullptr, f);
    const Value& entry = merged.Block["custom_p"];
    const std::string got = entry.contains("options") && entry["options"].contains("apiKey")
                                ? entry["options"]["apiKey"].get<std::string>()
                                : "";
    EXPECT_EQ(got, row.want) << row.name;
    EXPECT_FALSE(entry.contains("models")) << row.name;  // the options were an array
    EXPECT_EQ(base::json::Dump(merged.Block).find("stored-secret"), std::string::npos);
  }
}

TEST(OpencodeConfig, HeaderIsExact) {
  const std::string rule = "// " + std::string(60, '=') + "\n";
  const std::string h = buildAutoGenHeader(*base::ParseRFC3339("2026-03-01T10:30:00+01:00"), "", "", "", 0, 2);
  EXPECT_EQ(h.substr(0, rule.size()), rule);
  EXPECT_NE(h.find("// AUTO-GENERATED by Kelvane \xE2\x80\x94 DO NOT EDIT BY HAND\n"), std::string::npos);
  EXPECT_NE(h.find("// - Generated:  2026-03-01T09:30:00Z          (RFC 3339, UTC)\n"), std::string::npos);
  EXPECT_NE(h.find("// - Server UUID: <unknown>   (chat_server.id)\n"), std::string::npos);
  EXPECT_NE(h.find("// - Owner UUID:  <unset>  (global_agent.owner_user_id)\n"), std::string::npos);
  EXPECT_NE(h.find("// - Template:    <unset>           (sha256"), std::string::npos);
  EXPECT_NE(h.find("// - Source:      0 opencode agent(s) + 2 claude_code agent(s) on this project\n"), std::string::npos);
  EXPECT_NE(h.find("//   - provider.<id>  \xE2\x86\x90 per-agent"), std::string::npos);
  EXPECT_EQ(h.substr(h.size() - rule.size()), rule);
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 27);
  EXPECT_EQ(stripJSONCComments(h + "\n{\"a\": \"//x\"}\n"), std::string(28, '\n') + "{\"a\": \"//x\"}\n");
}

TEST_F(ScaffolderTest, RemoveAgentConnectorsDropsOnlyTheAgentsEntries) {
  const std::string text = R"({"mcp": {"kvc_abc_x": {}, "other": {}}})";
  Put("opencode.jsonc", text);
  EXPECT_FALSE(scaffolder_->RemoveAgentConnectors("ag", "ab"));
  EXPECT_EQ(Read("opencode.jsonc"), text);  // byte for byte
  EXPECT_FALSE(scaffolder_->RemoveAgentConnectors("ag", "abc"));
  Value cfg = ReadConfig();
  EXPECT_FALSE(cfg["mcp"].contains("kvc_abc_x"));
  EXPECT_TRUE(cfg["mcp"].contains("other"));
  EXPECT_NE(Read("opencode.jsonc").find("// - Server UUID: <unknown>"), std::string::npos);
  Put("opencode.jsonc", "{,");
  EXPECT_EQ(scaffolder_->RemoveAgentConnectors("ag", "abc").Message().rfind("parse opencode.jsonc: ", 0), 0u);
}

TEST_F(ScaffolderTest, ConcurrentScaffoldsKeepEachOthersEntries) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      auto f = Frame("opencode", "agent" + std::to_string(i));
      f.ProviderID = "p" + std::to_string(i);
      EXPECT_TRUE(scaffolder_->Scaffold(f, {}).Errors.empty());
    });
  for (auto& t : threads) t.join();
  Value cfg = ReadConfig();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(cfg["provider"].contains("p" + std::to_string(i))) << i;
}

agentproto::ScaffoldConnector RemoteConnector(const std::string& key, const std::string& catalog) {
  agentproto::ScaffoldConnector c;
  c.ID = "id-" + key;
  c.Key = key;
  c.Name = key;
  c.CatalogID = catalog;
  c.Kind = "remote_mcp";
  c.URL = "https://" + key + ".test/mcp";
  c.Secrets = {agentproto::ConnectorSecretRef{"Authorization", "header", "Bearer ", "", false}};
  return c;
}

// An agent's connectors from scaffold to deletion: the registry, the skill
// files, the agent file's lines and opencode.jsonc; and agent a with
// connector b never reaches into agent a_b's connector x (its entry, its
// tools or its skill).
TEST_F(ScaffolderTest, ConnectorsFollowTheirAgent) {
  auto a = Frame("opencode", "a");
  a.Connectors = {RemoteConnector("linear", "linear"), RemoteConnector("mine", ""), RemoteConnector("b", "fetch")};
  auto a_b = Frame("opencode", "a_b");
  a_b.Connectors = {RemoteConnector("x", "fetch")};
  auto cc = Frame("claude_code", "rev");
  cc.Connectors = {RemoteConnector("linear", "linear")};
  for (const auto* f : {&a_b, &a, &cc}) EXPECT_TRUE(scaffolder_->Scaffold(*f, {}).Errors.empty()) << f->Slug;
  const std::string ab_x = connectors::OpencodeServerName("a_b", "x");
  const std::string ab_skill = ".opencode/skills/" + connectors::ConnectorSkillName("a_b", a_b.Connectors[0]);
  EXPECT_EQ(ab_x.rfind("kvc_a-b-", 0), 0u) << ab_x;

  ASSERT_TRUE(connectors::agentRecord("ag-a"));
  EXPECT_EQ(connectors::agentRecord("ag-a")->runtime, "opencode");
  // Only guided connectors get a skill, each in its runtime's folder.
  const std::string skill = Read(".opencode/skills/kv-a-linear/SKILL.md");
  EXPECT_NE(skill.find("# kelvane-connector-skill-of: ag-a\n"), std::string::npos);
  EXPECT_NE(skill.find("`kvc_a_linear_<tool>`"), std::string::npos);
  EXPECT_FALSE(base::FileExists(Path(".opencode/skills/kv-a-mine")));
  EXPECT_NE(Read(".claude/skills/kv-rev-linear/SKILL.md").find("`mcp__linear__<tool>`"), std::string::npos);
  EXPECT_NE(Read(".opencode/skills/kv-a-b/SKILL.md").find("# kelvane-connector-skill-of: ag-a\n"), std::string::npos);
  EXPECT_NE(Read(ab_skill + "/SKILL.md").find("# kelvane-connector-skill-of: ag-a_b\n"), std::string::npos);

  const std::string agent = Read(".opencode/agents/a.md");
  EXPECT_NE(agent.find("    kv-a-linear: allow\n"), std::string::npos);
  EXPECT_NE(agent.find("  \"kvc_*\": deny\n  \"kvc_a_linear_*\": allow\n  \"kvc_a_mine_*\": allow\n"
                       "  \"kvc_a_b_*\": allow\n  \"kvc_a_linear_create_issue\": ask\n"),
            std::string::npos)
      << agent;
  EXPECT_EQ(agent.find("\"kvc_a_*\""), std::string::npos);
  // a's kvc_a_b_* stops short of a_b's tools, which a_b's own line opens.
  EXPECT_EQ(ab_x.rfind("kvc_a_b_", 0), std::string::npos);
  EXPECT_NE(Read(".opencode/agents/a_b.md").find("  \"" + ab_x + "_*\": allow\n"), std::string::npos);

  Value mcp = ReadConfig()["mcp"];
  EXPECT_EQ(mcp["kvc_a_linear"]["headers"]["Authorization"], "Bearer {env:KVC_A_LINEAR_AUTHORIZATION}");
  EXPECT_TRUE(mcp.contains("kvc_a_b"));
  EXPECT_TRUE(mcp.contains(ab_x));
  EXPECT_TRUE(mcp.contains("kelvane-chat-bridge"));

  // Scaffolding a again without its connectors keeps a_b's entry and skill.
  a.Connectors.clear();
  EXPECT_TRUE(scaffolder_->Scaffold(a, {}).Errors.empty());
  mcp = ReadConfig()["mcp"];
  EXPECT_FALSE(mcp.contains("kvc_a_linear"));
  EXPECT_FALSE(mcp.contains("kvc_a_b"));
  EXPECT_TRUE(mcp.contains(ab_x));
  EXPECT_FALSE(base::FileExists(Path(".opencode/skills/kv-a-linear")));
  EXPECT_FALSE(base::FileExists(Path(".opencode/skills/kv-a-b")));
  EXPECT_TRUE(base::FileExists(Path(ab_skill + "/SKILL.md")));
  EXPECT_FALSE(connectors::agentRecord("ag-a"));

  // Deleting a leaves a_b alone too; deleting a_b removes its own.
  EXPECT_FALSE(scaffolder_->RemoveAgentConnectors("ag-a", "a"));
  EXPECT_TRUE(ReadConfig()["mcp"].contains(ab_x));
  EXPECT_FALSE(scaffolder_->RemoveAgentConnectors("ag-a_b", "a_b"));
  EXPECT_FALSE(ReadConfig()["mcp"].contains(ab_x));
  EXPECT_FALSE(base::FileExists(Path(ab_skill)));
  EXPECT_FALSE(connectors::ConnectorByID("id-x"));
  EXPECT_FALSE(scaffolder_->RemoveAgentConnectors("ag-rev", "rev"));
  EXPECT_FALSE(base::FileExists(Path(".claude/skills/kv-rev-linear")));
}

TEST_F(ScaffolderTest, PruningTakesOnlyTheAgentsOwnSkillFolders) {
  const std::string mine = "---\n# kelvane-connector-skill-of: ag-1\n---\n";
  Put(".opencode/skills/kv-a-old/SKILL.md", mine);                                  // detached: removed
  Put(".opencode/skills/kv-a-kept/SKILL.md", mine);                                 // in the keep set
  Put(".opencode/skills/kv-b-x/SKILL.md", "# kelvane-connector-skill-of: ag-2\n");   // another agent's
  Put(".opencode/skills/kv-c-x/SKILL.md", "# kelvane-connector-skill-of: ag-10\n");  // an id that only starts alike
  Put(".opencode/skills/kv-empty/notes.txt", "no skill file");                      // no SKILL.md
  Put(".opencode/skills/own/SKILL.md", mine);                                       // not a kv- folder
  Put(".claude/skills/kv-a-old/SKILL.md", mine);
  auto oc = scaffolder_->GetRenderer("opencode");
  EXPECT_EQ(scaffolder_->pruneConnectorSkills(oc.get(), "ag-1", {".opencode/skills/kv-a-kept/SKILL.md"}),
            std::vector<std::string>{".opencode/skills/kv-a-old/SKILL.md"});
  for (const char* kept : {"kv-a-kept", "kv-b-x", "kv-c-x", "kv-empty", "own"})
    EXPECT_TRUE(base::FileExists(Path(std::string(".opencode/skills/") + kept))) << kept;
  EXPECT_TRUE(scaffolder_->pruneConnectorSkills(nullptr, "ag-1", {}).empty());
  EXPECT_TRUE(scaffolder_->pruneConnectorSkills(oc.get(), "", {}).empty());
  // Across both runtimes, runtime after runtime.
  EXPECT_EQ(scaffolder_->RemoveAgentConnectorSkills("ag-1"),
            (std::vector<std::string>{".claude/skills/kv-a-old/SKILL.md", ".opencode/skills/kv-a-kept/SKILL.md"}));
}

TEST(NewScaffolder, RefusesAMissingRegistryOrRoot) {
  EXPECT_EQ(NewScaffolder(nullptr, "/x", nullptr).error().Message(), "runtimes.NewScaffolder: nil renderers");
  EXPECT_EQ(NewScaffolder(DefaultRendererRegistry(), " \t", nullptr).error().Message(),
            "runtimes.NewScaffolder: empty projectRoot");
}

}  // namespace
}  // namespace runtimes
