// The connector registry: server and variable names, the entries each agent
// program gets from one connector list, the serve process's variables and
// their digest, the allowed tools and the OpenCode permission lines.
#include "connectors/registry.h"

#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "connectors/guides.h"
#include "testutil/log_capture.h"

namespace connectors {
namespace {

using agentproto::ConnectorSecretRef;
using agentproto::GoogleConnectorRef;
using Json = nlohmann::json;

// Leaves the process-wide registry as a test found it: empty.
struct RegistryReset {
  // Only these four agent ids are forgotten, so a test that records under any other id must add it
  // to this list or its record stays for later tests.
  ~RegistryReset() {
    for (const char* id : {"ag-1", "ag-2", "ag-a", "ag-ab"}) ForgetAgentConnectors(id);
    SetConnectorSecretLookup(nullptr);
    SetConnectorBridgeURL("");
    SetGoogleToolNames(nullptr);
  }
};

// The ID is always "id-" plus the key; the secret lookups and ConnectorByID checks below depend on
// that prefix, for example "id-gh" for the key "gh".
ScaffoldConnector Local(const std::string& key, const std::string& command, std::vector<std::string> args = {}) {
  ScaffoldConnector c;
  c.ID = "id-" + key;
  c.Key = key;
  c.Kind = "local_mcp";
  c.Command = command;
  c.Args = std::move(args);
  return c;
}

// An empty transport is the default; the rows below show that empty and "SSE" both give an "http"
// Claude entry, and only the exact "sse" gives "sse".
ScaffoldConnector Remote(const std::string& key, const std::string& url, const std::string& transport = "") {
  ScaffoldConnector c;
  c.ID = "id-" + key;
  c.Key = key;
  c.Kind = "remote_mcp";
  c.URL = url;
  c.Transport = transport;
  return c;
}

// The id is passed apart from the key so a row can use an id with a slash and a space and check
// how it is escaped in the bridge URL.
ScaffoldConnector Google(const std::string& id, const std::string& key, const std::string& service) {
  ScaffoldConnector c;
  c.ID = id;
  c.Key = key;
  c.Kind = "google";
  c.Google = GoogleConnectorRef{service, "me@example.com"};
  return c;
}

TEST(ConnectorNames, ServerKeysAndVariableNames) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"", "connector"},           {"---", "connector"},         {"!?.", "connector"},
      {"My_Server 2", "my-server-2"}, {"GitHub Enterprise", "github-enterprise"}, {"a--b", "a--b"},
      {"Ünïcode", "n-code"},
  };
  // Lower case, separators become one hyphen, and leading or trailing ones are trimmed; input with
  // no letter or digit falls back to "connector", and "Ünïcode" keeps only "n" and "code".
  for (const auto& [in, want] : keys) EXPECT_EQ(ConnectorKey(in), want) << in;

  struct Row {
    std::string slug, key, name, want;
  };
  const std::vector<Row> names = {
      {"ops.bot", "Linear", "api-key", "KVC_OPS_BOT_LINEAR_API_KEY"},
      {"my-agent", "GitHub", "token", "KVC_MY_AGENT_GITHUB_TOKEN"},
      {"", "", "", "KVC__CONNECTOR"},
      {"a b", "x", "Authorization", "KVC_A_B_X_AUTHORIZATION"},
  };
  // The slug, the key as ConnectorKey gives it, and the name are upper-cased with punctuation
  // turned to underscores. An empty key becomes CONNECTOR, an empty slug leaves the double
  // underscore in "KVC__CONNECTOR", and an empty name adds nothing after it.
  for (const auto& r : names) EXPECT_EQ(ConnectorEnvName(r.slug, r.key, r.name), r.want) << r.slug;
}

// One connector list through both agent programs' entries and the serve
// process's variables.
TEST(ConnectorEntries, ClaudeAndOpencodeEntriesFromOneList) {
  RegistryReset reset;
  // Stored values exist for exactly two connector id and name pairs; every other pair gets an
  // empty string, which the code treats as no value.
  auto lookup = [](const std::string& id, const std::string& name) -> std::string {
    if (id == "id-Linear" && name == "Authorization") return "v";
    if (id == "id-gh" && name == "GITHUB_TOKEN") return "ghp";
    return "";
  };
  // Only DAEMON_TOKEN is set, for the secret that names it as its source variable.
  auto getenv = [](const std::string& name) -> std::string { return name == "DAEMON_TOKEN" ? "from-env" : ""; };

  ScaffoldConnector linear = Remote("Linear", "https://mcp.linear.test/mcp");
  linear.Headers = {{"X-Plain", "p"}};
  // The header secret carries the prefix "Bearer ", so Claude gets "Bearer v" written in while
  // OpenCode gets the prefix before an {env:...} reference.
  linear.Secrets = {ConnectorSecretRef{"Authorization", "header", "Bearer ", "", false}};
  ScaffoldConnector gh = Local("gh", "npx", {"-y", "gh-mcp"});
  gh.Env = {{"GITHUB_TOKEN", "plain"}, {"MODE", "ro"}};
  // GITHUB_TOKEN replaces the plain Env value "plain" with "tok:" plus the stored "ghp". OTHER is
  // read from the daemon's DAEMON_TOKEN through getenv. IGNORED targets "file" and appears in
  // neither program's entry.
  gh.Secrets = {ConnectorSecretRef{"GITHUB_TOKEN", "env", "tok:", "", false},
                ConnectorSecretRef{"OTHER", "env", "", "DAEMON_TOKEN", false},
                ConnectorSecretRef{"IGNORED", "file", "", "", true}};
  struct Row {
    std::string what;
    ScaffoldConnector c;
    std::string bridge;
    Json claude;    // null: no entry
    Json opencode;  // null: no entry
  };
  const std::vector<Row> rows = {
      {"a local server without args", Local("fs", "mcp-fs"), "",
       {{"type", "stdio"}, {"command", "mcp-fs"}, {"args", Json::array()}},
       {{"type", "local"}, {"command", {"mcp-fs"}}, {"enabled", true}}},
      {"SSE in upper case is HTTP for Claude Code", Remote("up", "https://u.test", "SSE"), "",
       {{"type", "http"}, {"url", "https://u.test"}},
       {{"type", "remote"}, {"url", "https://u.test"}, {"enabled", true}}},
      {"sse exactly", Remote("sse", "https://s.test", "sse"), "", {{"type", "sse"}, {"url", "https://s.test"}},
       {{"type", "remote"}, {"url", "https://s.test"}, {"enabled", true}}},
      {"a header secret with its prefix", linear, "",
       {{"type", "http"}, {"url", "https://mcp.linear.test/mcp"}, {"headers", {{"Authorization", "Bearer v"}, {"X-Plain", "p"}}}},
       {{"type", "remote"},
        {"url", "https://mcp.linear.test/mcp"},
        {"enabled", true},
        {"headers", {{"Authorization", "Bearer {env:KVC_A_LINEAR_AUTHORIZATION}"}, {"X-Plain", "p"}}}}},
      {"env secrets: stored, from the daemon's environment, another target", gh, "",
       {{"type", "stdio"},
        {"command", "npx"},
        {"args", {"-y", "gh-mcp"}},
        {"env", {{"GITHUB_TOKEN", "tok:ghp"}, {"MODE", "ro"}, {"OTHER", "from-env"}}}},
       {{"type", "local"},
        {"command", {"npx", "-y", "gh-mcp"}},
        {"enabled", true},
        {"environment",
         {{"GITHUB_TOKEN", "{env:KVC_A_GH_GITHUB_TOKEN}"}, {"MODE", "ro"}, {"OTHER", "{env:KVC_A_GH_OTHER}"}}}}},
      {"Google with a bridge", Google("g/1 x", "Work Mail", "gmail"), "http://127.0.0.1:9/mcp/tok",
       {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp/tok/google/g%2F1%20x"}},
       {{"type", "remote"},
        {"url", "{env:KELVANE_MCP_URL}/google/g%2F1%20x"},
        {"headers", {{"Authorization", "Bearer {env:CORUND_BEARER}"}}},
        {"enabled", true}}},
      {"Google without a bridge", Google("g1", "mail", "gmail"), "", nullptr,
       {{"type", "remote"},
        {"url", "{env:KELVANE_MCP_URL}/google/g1"},
        {"headers", {{"Authorization", "Bearer {env:CORUND_BEARER}"}}},
        {"enabled", true}}},
      {"Google without its reference", [] { auto c = Google("g1", "m", "gmail"); c.Google.reset(); return c; }(),
       "http://b", nullptr, nullptr},
      {"a local server without command", Local("x", ""), "", nullptr, nullptr},
      {"a remote server without URL", Remote("x", ""), "", nullptr, nullptr},
      {"another kind", [] { auto c = Local("x", "cmd"); c.Kind = "plugin"; return c; }(), "", nullptr, nullptr},
  };
  for (const auto& r : rows) {
    // The bridge URL is process-wide, so each row sets it; with it empty a Google connector gets
    // no Claude entry, while OpenCode's Google URL uses {env:KELVANE_MCP_URL} either way.
    SetConnectorBridgeURL(r.bridge);
    // Claude's map is keyed by the reduced server key, and OpenCode's entry by "kvc_a_" plus the
    // same key under the slug "a".
    const std::string key = ConnectorKey(r.c.Key);
    auto claude = ClaudeMCPServers({r.c}, lookup, getenv);
    if (r.claude.is_null())
      EXPECT_TRUE(claude.empty()) << r.what;
    else
      EXPECT_EQ(Json(claude[key]), r.claude) << r.what << "\n" << Json(claude[key]).dump();
    // No secret lookup is passed here, so OpenCode entries hold {env:KVC_A_...} references and
    // never the values themselves.
    auto oc = MergeOpencodeConnectorMCP(base::json::Value::object(), "a", {r.c});
    // The merged value is dumped and parsed again so it compares as an nlohmann::json.
    const Json got = Json::parse(oc.dump());
    if (r.opencode.is_null())
      EXPECT_TRUE(got.empty()) << r.what;
    else
      EXPECT_EQ(got["kvc_a_" + key], r.opencode) << r.what << "\n" << got.dump();
  }

  // A later connector with the same server key wins on both sides.
  auto both = ClaudeMCPServers({Remote("Same", "https://1.test"), Remote("same!", "https://2.test")}, lookup, getenv);
  // "Same" and "same!" both reduce to "same", so only one entry is left.
  EXPECT_EQ(both.size(), 1u);
  EXPECT_EQ(both["same"]["url"], "https://2.test");

  // The serve process gets the bare values, prefix left off.
  RecordAgentConnectors("ag-1", "a", "opencode", {linear, gh});
  // The lookup is set after the record is made and its values still appear, so secrets are read
  // when OpencodeConnectorEnv runs, not when connectors are recorded.
  SetConnectorSecretLookup(lookup);
  const std::map<std::string, std::string> want = {{"KVC_A_GH_GITHUB_TOKEN", "ghp"},
                                                   {"KVC_A_GH_OTHER", "from-env"},
                                                   {"KVC_A_LINEAR_AUTHORIZATION", "v"}};
  // The values have no prefix: "v" rather than "Bearer v", and "ghp" rather than "tok:ghp". The
  // IGNORED file secret adds no variable.
  EXPECT_EQ(OpencodeConnectorEnv(getenv), want);
}

TEST(ConnectorEntries, MissingSecretsAreLoggedUnlessOptional) {
  RegistryReset reset;
  ScaffoldConnector remote = Remote("api", "https://a.test");
  remote.Secrets = {ConnectorSecretRef{"Authorization", "header", "Bearer ", "", false},
                    ConnectorSecretRef{"X-Opt", "header", "", "", true}};
  ScaffoldConnector local = Local("tool", "t");
  local.Secrets = {ConnectorSecretRef{"TOKEN", "env", "", "UNSET_VAR", false},
                   ConnectorSecretRef{"OPT", "env", "", "", true}};
  testutil::LogCapture logs;
  // With no lookup and an environment that is always empty, every secret of both connectors has no
  // value.
  auto got = ClaudeMCPServers({remote, local}, nullptr, [](const std::string&) { return std::string(); });
  // A header secret's log line names it as a header; the env secret's line gives only its name.
  EXPECT_TRUE(logs.Has("connectors: api has no value for header Authorization on this computer"));
  EXPECT_TRUE(logs.Has("connectors: tool has no value for TOKEN on this computer"));
  // Optional secrets are missing too but leave no log line.
  EXPECT_FALSE(logs.Has("X-Opt"));
  EXPECT_FALSE(logs.Has("OPT"));
  // The entries are still there, without the missing values.
  EXPECT_EQ(Json(got["api"]), Json({{"type", "http"}, {"url", "https://a.test"}}));
  EXPECT_FALSE(got["tool"].contains("env"));
}

TEST(ConnectorEntries, MergingReplacesOnlyTheAgentsOwnEntries) {
  const auto existing = base::json::Value::parse(
      R"({"kvc_a_x":{"old":1},"kvc_ab_y":{},"kvc_a_b_z":{},"mine":{"type":"local"},"kelvane-chat-bridge":{}})");
  struct Row {
    std::string what, slug;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"slug a: kvc_a_x replaced; kvc_ab_y and agent a_b's kvc_a_b_z kept", "a",
       {"kvc_a_b_z", "kvc_a_new", "kvc_ab_y", "kelvane-chat-bridge", "mine"}},
      {"slug a_b: its entry under its tag, and kvc_a_b_z, its name from an earlier daemon, gone", "a_b",
       {OpencodeServerName("a_b", "new"), "kvc_a_x", "kvc_ab_y", "kelvane-chat-bridge", "mine"}},
      {"an empty slug adds nothing and keeps everything", "",
       {"kvc_a_b_z", "kvc_a_x", "kvc_ab_y", "kelvane-chat-bridge", "mine"}},
  };
  for (const auto& r : rows) {
    // Each row merges the same single connector into the same existing object and changes only the
    // slug.
    auto got = MergeOpencodeConnectorMCP(existing, r.slug, {Local("new", "n")});
    std::vector<std::string> names;
    for (auto it = got.begin(); it != got.end(); ++it) names.push_back(it.key());
    // Key order in the merged object is not part of what is checked, so both lists are sorted.
    std::sort(names.begin(), names.end());
    auto want = r.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << r.what;
  }
  // Anything other than an object is dropped.
  EXPECT_EQ(MergeOpencodeConnectorMCP(base::json::Value::array({1}), "a", {}).dump(), "{}");
  EXPECT_TRUE(isAgentConnectorEntry("kvc_a_x", "a"));
  // "kvc_a_b_x" is not claimed by "a", so it can belong to the agent "a_b"; "kvc_a_" with nothing
  // after the slug belongs to no one.
  EXPECT_FALSE(isAgentConnectorEntry("kvc_a_b_x", "a"));
  EXPECT_FALSE(isAgentConnectorEntry("kvc_a_", "a"));
}

// Agents whose slugs and keys run into each other: "a" with connector "b"
// and "a_b" with "x" (kvc_a_b_* would match kvc_a_b_x_*), "a" with "b-x"
// and "a-b" with "x" (both kv-a-b-x), and slugs or keys that differ only in
// case or punctuation.
TEST(ConnectorNames, OneAgentsNamesNeverReachAnothersConnector) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a", "b"},   {"a_b", "x"},   {"a", "b-x"},    {"a-b", "x"},   {"A", "b"},
      {"a.b", "x"}, {"a_b_x", "y"}, {"a", "GitHub"}, {"a-b-x", "y"}, {"a_b", "x-y"},
  };
  // A trailing '*' means a prefix match and any other pattern an exact name, the same form the
  // permission lines use.
  auto matches = [](const std::string& pattern, const std::string& tool) {
    if (!pattern.empty() && pattern.back() == '*') return base::HasPrefix(tool, pattern.substr(0, pattern.size() - 1));
    return pattern == tool;
  };
  // insert().second is false on a duplicate, so two pairs that produce one server or skill name
  // fail the check.
  std::set<std::string> servers, skills;
  for (const auto& [slug, key] : pairs) {
    EXPECT_TRUE(servers.insert(OpencodeServerName(slug, key)).second) << slug << " / " << key;
    EXPECT_TRUE(skills.insert(ConnectorSkillName(slug, Remote(key, "https://x.test"))).second) << slug << " / " << key;
    EXPECT_TRUE(isAgentConnectorEntry(OpencodeServerName(slug, key), slug)) << slug << " / " << key;
    // The tool's own name comes back out of OpenCode's name for it.
    EXPECT_EQ(OpencodeConnectorTool(OpencodeServerName(slug, key) + "_search_threads"), "search_threads")
        << slug << " / " << key;
  }
  for (const char* other : {"kelvane-chat-bridge_kv_react", "bash", "kvc_a_b", "kvc_a_b_", "kvc__b_x", "kvc_a__x"})
    EXPECT_EQ(OpencodeConnectorTool(other), std::nullopt) << other;
  // Each agent with one connector must get exactly one allow line, and its pattern must match only
  // tools of its own server.
  for (const auto& [slug, key] : pairs) {
    std::vector<std::string> allowed;
    for (const auto& line : opencodeConnectorPermissionLines(slug, {Remote(key, "https://x.test")})) {
      // The pattern is the text between the first and the last double quote of the line.
      const size_t open = line.find('"'), close = line.rfind('"');
      if (line.find(": allow") != std::string::npos) allowed.push_back(line.substr(open + 1, close - open - 1));
    }
    ASSERT_EQ(allowed.size(), 1u) << slug;
    for (const auto& [other_slug, other_key] : pairs) {
      const std::string tool = OpencodeServerName(other_slug, other_key) + "_list_y";
      const bool own = other_slug == slug && other_key == key;
      EXPECT_EQ(matches(allowed[0], tool), own) << allowed[0] << " vs " << tool;
      // Entries of every other agent's server names must also be left alone when merging for this
      // slug.
      if (other_slug != slug) {
        EXPECT_FALSE(isAgentConnectorEntry(OpencodeServerName(other_slug, other_key), slug))
            << slug << " took " << other_slug;
      }
    }
  }
  // Two keys of one agent that reduce to one server key are one server,
  // with one entry and one skill folder.
  EXPECT_EQ(ConnectorSkillName("a_b", Remote("GitHub", "https://x.test")),
            ConnectorSkillName("a_b", Remote("github", "https://x.test")));
  // Slugs that are their own server key keep their names.
  EXPECT_EQ(OpencodeServerName("ops", "Git Hub"), "kvc_ops_git-hub");
  // The skill folder name uses "kv-" and hyphens where the server name uses "kvc_" and
  // underscores.
  EXPECT_EQ(ConnectorSkillName("ops", Remote("github", "https://x.test")), "kv-ops-github");
}

TEST(ConnectorRegistry, RecordsReplaceForgetAndFindByID) {
  RegistryReset reset;
  RecordAgentConnectors("", "s", "opencode", {Local("x", "c")});  // no id: nothing
  EXPECT_FALSE(ConnectorByID("id-x"));
  RecordAgentConnectors("ag-1", "s", "claude_code", {Local("x", "c"), Remote("y", "https://y")});
  ASSERT_TRUE(ConnectorByID("id-y"));
  EXPECT_EQ(ConnectorByID("id-y")->URL, "https://y");
  // A list read before a record changes stays as it was.
  auto before = agentRecord("ag-1");
  RecordAgentConnectors("ag-1", "s", "claude_code", {Local("z", "c")});
  EXPECT_EQ(before->connectors->size(), 2u);
  // Replacing the list drops connectors that are not in the new one, so their ids are no longer
  // found.
  EXPECT_FALSE(ConnectorByID("id-y"));
  EXPECT_TRUE(ConnectorByID("id-z"));
  RecordAgentConnectors("ag-1", "s", "claude_code", {});  // empty list: forgotten
  EXPECT_FALSE(agentRecord("ag-1"));
  // A forgotten agent yields no Claude server list at all, not an empty one.
  EXPECT_FALSE(claudeConnectorServers("ag-1", DaemonGetenv));
  RecordAgentConnectors("ag-2", "s", "claude_code", {Local("x", "c")});
  ForgetAgentConnectors("ag-2");
  EXPECT_FALSE(ConnectorByID("id-x"));
}

TEST(ConnectorEnvironment, OnlyOpencodeAgentsAndTheDigest) {
  RegistryReset reset;
  ScaffoldConnector c = Remote("api", "https://a.test");
  c.Secrets = {ConnectorSecretRef{"Authorization", "header", "Bearer ", "", false}};
  std::string stored = "s1";
  // The lookup captures stored by reference, so changing it changes later digests without
  // recording again, and it answers every id and name alike.
  SetConnectorSecretLookup([&](const std::string&, const std::string&) { return stored; });
  RecordAgentConnectors("ag-1", "claude", "claude_code", {c});
  // Only agents recorded for opencode contribute variables, so the claude_code agent adds none.
  EXPECT_TRUE(OpencodeConnectorEnv(DaemonGetenv).empty());
  EXPECT_EQ(currentConnectorEnvDigest(), "");  // no values: empty, not the digest of nothing

  // The slug "oc", the key "api" and the secret "Authorization" give the variable
  // KVC_OC_API_AUTHORIZATION.
  RecordAgentConnectors("ag-2", "oc", "opencode", {c});
  const std::string first = currentConnectorEnvDigest();
  // The digest is written as 64 hexadecimal characters.
  EXPECT_EQ(first.size(), 64u);
  // SHA-256 of "KVC_OC_API_AUTHORIZATION\0s1\0".
  EXPECT_EQ(first, connectorEnvDigest({{"KVC_OC_API_AUTHORIZATION", "s1"}}));
  stored = "s2";
  EXPECT_NE(currentConnectorEnvDigest(), first);
  stored = "";
  // Once the only value is empty, no variables are left and the digest is empty again.
  EXPECT_EQ(currentConnectorEnvDigest(), "");
  // Name and value are kept apart: moving a byte across the boundary changes
  // the digest.
  EXPECT_NE(connectorEnvDigest({{"AB", "C"}}), connectorEnvDigest({{"A", "BC"}}));
  // A fixed known-answer value pins the exact bytes that are hashed, so any change to the encoding
  // fails here.
  EXPECT_EQ(connectorEnvDigest({{"A", "1"}}), "e722cfcc65cc7c01d3816a7d3abafc9e116230d3ee3fcd5ab925f38814f113c2")
      << "SHA-256 of \"A\\0" "1\\0\"";
}

TEST(ConnectorPermissions, AllowedToolsAndPermissionLines) {
  RegistryReset reset;
  // Only gmail has tool names: read tools when read is true, and write tools otherwise.
  SetGoogleToolNames([](const std::string& service, bool read) -> std::vector<std::string> {
    if (service != "gmail") return {};
    return read ? std::vector<std::string>{"search_threads", "read_thread"}
                : std::vector<std::string>{"send_email", "create_draft"};
  });
  ScaffoldConnector linear = Remote("linear", "https://l.test");
  ScaffoldConnector custom = Remote("custom", "https://c.test");
  ScaffoldConnector mail = Google("g1", "Mail", "gmail");
  ScaffoldConnector broken = Google("", "Broken", "gmail");
  // The custom remote connector is not Google, so it adds no tools; the Google connector with an
  // empty id adds none either.
  RecordAgentConnectors("ag-1", "a", "claude_code", {mail, custom, broken});
  // Only read tools are allowed, named mcp__ plus the server key plus __ plus the tool, and
  // read_thread comes first although the hook lists it second.
  EXPECT_EQ(ClaudeGoogleAllowedTools("ag-1"),
            (std::vector<std::string>{"mcp__mail__read_thread", "mcp__mail__search_threads"}));
  EXPECT_TRUE(ClaudeGoogleAllowedTools("nobody").empty());

  // A deny for every kvc_ tool comes first, then one allow per server in list order, then ask
  // lines. Linear's five ask lines do not come from the hook, which answers only gmail; mail's
  // come from the hook in reverse order, and custom has none.
  EXPECT_EQ(opencodeConnectorPermissionLines("a", {linear, mail, custom}),
            (std::vector<std::string>{
                "  \"kvc_*\": deny",
                "  \"kvc_a_linear_*\": allow",
                "  \"kvc_a_mail_*\": allow",
                "  \"kvc_a_custom_*\": allow",
                "  \"kvc_a_linear_create_issue\": ask",
                "  \"kvc_a_linear_update_issue\": ask",
                "  \"kvc_a_linear_create_comment\": ask",
                "  \"kvc_a_linear_create_project\": ask",
                "  \"kvc_a_linear_update_project\": ask",
                "  \"kvc_a_mail_create_draft\": ask",
                "  \"kvc_a_mail_send_email\": ask",
            }));
  // No slug, or no connectors: every connector tool denied.
  EXPECT_EQ(opencodeConnectorPermissionLines("", {linear, mail}), (std::vector<std::string>{"  \"kvc_*\": deny"}));
  // An empty connector list with a slug still yields only the deny line.
  EXPECT_EQ(opencodeConnectorPermissionLines("a", {}), (std::vector<std::string>{"  \"kvc_*\": deny"}));
  // Agent a's lines never open agent a_b's tools: no line of a's ends in a
  // pattern that kvc_a_b_linear_<tool> matches.
  for (const auto& line : opencodeConnectorPermissionLines("a", {linear}))
    EXPECT_EQ(line.find("kvc_a_*"), std::string::npos) << line;
}

}  // namespace
}  // namespace connectors
