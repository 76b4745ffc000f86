// Connector guides: which guide a connector gets, how it is named to the
// agent, the connected-apps section of the prompt and the skill files.
#include "connectors/guides.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace connectors {
namespace {

using agentproto::GoogleConnectorRef;

ScaffoldConnector Conn(const std::string& key, const std::string& catalog = "", const std::string& kind = "remote_mcp") {
  ScaffoldConnector c;
  c.ID = "id-" + key;
  c.Key = key;
  c.Name = key;
  c.CatalogID = catalog;
  c.Kind = kind;
  c.URL = "https://" + key + ".test";
  return c;
}

// Key is the Google service, and CatalogID stays empty unless the test sets it.
ScaffoldConnector GoogleConn(const std::string& name, const std::string& service, const std::string& account) {
  ScaffoldConnector c;
  c.ID = "g-" + service;
  c.Key = service;
  c.Name = name;
  c.Kind = "google";
  c.Google = GoogleConnectorRef{service, account};
  return c;
}

// Installs a tool-name source for the lifetime of the object and clears it with nullptr on
// destruction, so later tests see none. Only gmail has names; any other service gets an empty
// list.
struct GoogleNames {
  GoogleNames() {
    SetGoogleToolNames([](const std::string& service, bool read) -> std::vector<std::string> {
      if (service != "gmail") return {};
      // Deliberately unsorted: the caller sorts.
      return read ? std::vector<std::string>{"search_threads", "read_thread", "read_message"}
                  : std::vector<std::string>{"send_email", "create_draft"};
    });
  }
  ~GoogleNames() { SetGoogleToolNames(nullptr); }
};

// Each guide's capability text must not end in a period, because the generated lines add their
// own.
TEST(ConnectorGuides, TheTableAndLookUps) {
  ASSERT_EQ(connectorGuides().size(), 14u);
  for (const auto& g : connectorGuides()) {
    EXPECT_FALSE(g.Recipes.empty()) << g.ID;
    EXPECT_NE(g.Can.back(), '.') << g.ID;
  }
  struct Row {
    std::string what;
    ScaffoldConnector c;
    std::string want;  // "" for no guide
  };
  // drive carries the github catalogue yet expects google-drive, so the Google service outranks
  // the catalogue. odd uses a service outside the table, so its key notion picks the guide. A
  // catalogue the table lacks gives no guide even when the key is github, and the key "GitHub"
  // still finds github despite its capitals.
  auto drive = GoogleConn("Drive", "drive", "a@b");
  drive.CatalogID = "github";
  auto odd = GoogleConn("Odd", "photos", "a@b");
  odd.Key = "notion";
  const std::vector<Row> rows = {
      {"catalogue github, key gh", Conn("gh", "github"), "github"},
      {"a catalogue the table lacks, key github", Conn("github", "gitlab"), ""},
      {"no catalogue, key GitHub", Conn("GitHub"), "github"},
      {"Google drive whatever the catalogue", drive, "google-drive"},
      {"a Google service outside the table: the key decides", odd, "notion"},
      {"nothing matches", Conn("mine"), ""},
  };
  for (const auto& r : rows) {
    const auto* g = guideFor(r.c);
    EXPECT_EQ(g ? g->ID : "", r.want) << r.what;
  }
}

TEST(ConnectorGuides, DisplayNamesAndToolPrefixes) {
  // When the name already contains the account, the trimmed name is kept instead of the "label ·
  // account" form.
  EXPECT_EQ(connectorDisplayName(GoogleConn("Work Gmail", "gmail", "me@work.test")), "Gmail · me@work.test");
  EXPECT_EQ(connectorDisplayName(GoogleConn(" me@work.test mail ", "gmail", "me@work.test")), "me@work.test mail");
  EXPECT_EQ(connectorDisplayName(GoogleConn("Photos", "photos", "me@work.test")), "Photos · me@work.test");
  auto unnamed = Conn("My Server");
  unnamed.Name = "  ";
  // A blank name falls back to the key made into a slug, "My Server" becoming "my-server", which
  // the tool prefixes also use.
  EXPECT_EQ(connectorDisplayName(unnamed), "my-server");
  // opencode tools are named kvc_<agent>_<slug>_ and claude_code tools mcp__<slug>__.
  EXPECT_EQ(connectorToolPrefix("opencode", "ops", Conn("Git Hub")), "kvc_ops_git-hub_");
  EXPECT_EQ(connectorToolPrefix("claude_code", "ops", Conn("Git Hub")), "mcp__git-hub__");
}

TEST(ConnectedApps, SectionShapes) {
  std::vector<ScaffoldConnector> many;
  for (int i = 1; i <= 13; ++i) many.push_back(Conn("srv" + std::to_string(i)));
  const std::string text = ConnectedAppsSection("claude_code", "a", many);
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "every line ends in a line break";
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Two heading lines, full lines for the first 12 connectors, one "Also connected" line naming
  // the rest (here srv13), and three closing lines: 18 in all.
  ASSERT_EQ(lines.size(), 2u + 12u + 1u + 3u);
  EXPECT_EQ(lines[0], "## Your connected apps");
  EXPECT_EQ(lines[2],
            "- srv1 — a custom MCP server; its tools describe what they do. Tools: `mcp__srv1__*`.");
  EXPECT_EQ(lines[13].rfind("- srv12 ", 0), 0u);
  EXPECT_EQ(lines[14], "- Also connected: srv13.");

  // Runtimes other than the two with MCP entries, and no connectors: none.
  EXPECT_EQ(ConnectedAppsSection("codex_cli", "a", many), NoConnectedAppsSection());
  EXPECT_EQ(ConnectedAppsSection("opencode", "a", {}), NoConnectedAppsSection());
  EXPECT_EQ(connectedAppsFor("nobody", "a"), NoConnectedAppsSection());

  // A guided line: capability, prefix, quick start and skill.
  EXPECT_EQ(connectedAppLine("opencode", "ops", Conn("fetch")),
            "- fetch — download a web page or URL and read it as markdown. Tools: `kvc_ops_fetch_*`. Quick start: read "
            "a link = fetch with the url (raise max_length, or start_index for the next chunk, on long pages). Skill: "
            "kv-ops-fetch.");
}

TEST(ConnectedApps, LongLinesAreCutByCodePoints) {
  // base is the line's length in code points without the name: measured with the one-point name
  // "n", minus 1. Padding the name with "é" (two bytes each) then gives a line of exactly
  // code_points points, so the cut is shown to count code points, not bytes.
  auto line_of = [](size_t code_points) {
    ScaffoldConnector c = Conn("x");
    c.Name = "n";
    const size_t base = base::Utf8Length(connectedAppLine("claude_code", "a", c)) - 1;
    c.Name.clear();
    for (size_t i = 0; i < code_points - base; ++i) c.Name += "é";  // two bytes, one code point
    return connectedAppLine("claude_code", "a", c);
  };
  const std::string kept = line_of(560);
  EXPECT_EQ(base::Utf8Length(kept), 560u);
  EXPECT_EQ(kept.substr(kept.size() - 1), ".");
  // At 600 points the line is cut to 559 points plus "…" (one point, three bytes), 560 in all, and
  // the name still opens the line.
  const std::string cut = line_of(600);
  EXPECT_EQ(base::Utf8Length(cut), 560u);  // 559 and the ellipsis
  EXPECT_EQ(cut.substr(cut.size() - 3), "…");
  EXPECT_EQ(cut.rfind("- éé", 0), 0u);
}

TEST(ConnectorSkills, NamesAtTheLengthLimit) {
  // "kv-" + slug + "-" + "k": 64 bytes with a slug of 59.
  const std::string slug64(59, 's');
  EXPECT_EQ(ConnectorSkillName(slug64, Conn("k")), "kv-" + slug64 + "-k");
  const std::string slug65(60, 's');
  // 65 bytes is over the limit: the name keeps 56 bytes ("kv-", 52 s, "-") and ends in 8 lowercase
  // hex digest characters, 64 bytes in all.
  const std::string name = ConnectorSkillName(slug65, Conn("k"));
  EXPECT_EQ(name.size(), 64u);
  EXPECT_EQ(name.substr(0, 56), "kv-" + std::string(52, 's') + "-");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 56), std::string::npos);
  // A cut that ends in hyphens loses them before the digest suffix.
  const std::string hyphens = ConnectorSkillName(std::string(50, 's') + "-----x", Conn(std::string(10, 'k')));
  EXPECT_EQ(hyphens.size(), 62u);
  EXPECT_EQ(hyphens.substr(0, 54), "kv-" + std::string(50, 's') + "-");
  EXPECT_EQ(hyphens.find_first_not_of("0123456789abcdef", 54), std::string::npos);
  // The digest depends on the whole slug, so slugs that share the cut prefix still get different
  // names.
  EXPECT_NE(ConnectorSkillName(slug65, Conn("k")), ConnectorSkillName(slug65 + "t", Conn("k")));

  GoogleNames names;
  // The result is sorted and has no entry for zeta; gmail's name needs the tool names set above.
  EXPECT_EQ(ConnectorSkillNames("ops", {Conn("zeta"), Conn("github"), GoogleConn("Mail", "gmail", "a@b"), Conn("git")}),
            (std::vector<std::string>{"kv-ops-git", "kv-ops-github", "kv-ops-gmail"}));
}

TEST(ConnectorSkills, LinearOnOpencode) {
  auto linear = Conn("Linear", "linear");
  linear.Name = "Linear";
  // The skill of this guided connector lists its read tools and its change tools on separate
  // lines, each tool under the runtime's prefix, and names the agent id in the comment line of the
  // front matter.
  EXPECT_EQ(ConnectorSkillBody("ag-7", "opencode", "ops", linear), R"(---
name: kv-ops-linear
description: "How to use the Linear connector: read issues, projects, cycles and teams; create and update issues and comments. Use it whenever a request needs Linear."
# kelvane-connector-skill-of: ag-7
---

# Linear

You are connected to Linear: you can read issues, projects, cycles and teams; create and update issues and comments.

Its tools are named `kvc_ops_linear_<tool>`. Call them yourself and answer with the result: this is not a task to hand off, and it is not outside your role.

- Read: `kvc_ops_linear_list_issues`, `kvc_ops_linear_get_issue`, `kvc_ops_linear_list_my_issues`, `kvc_ops_linear_list_teams`, `kvc_ops_linear_get_team`, `kvc_ops_linear_list_projects`, `kvc_ops_linear_get_project`, `kvc_ops_linear_list_cycles`, `kvc_ops_linear_list_comments`, `kvc_ops_linear_list_issue_statuses`, `kvc_ops_linear_list_issue_labels`, `kvc_ops_linear_list_users`, `kvc_ops_linear_get_user`, `kvc_ops_linear_search_documentation`
- Send / change (the user is asked first): `kvc_ops_linear_create_issue`, `kvc_ops_linear_update_issue`, `kvc_ops_linear_create_comment`, `kvc_ops_linear_create_project`, `kvc_ops_linear_update_project`

## Recipes

### What's on my plate

1. list_issues with assignee "me" and the open states (or list_my_issues).
2. Group them by status and priority and flag anything overdue.

### File an issue

1. list_teams for the team id, then create_issue with title, description and priority; give the issue's link.

## Answering

- Post the answer itself (the summary, the list, the numbers) with `kv_post_message`; ids, queries and raw tool output go in `<zt_details>`.
- A tool error that says to sign in or reconnect: tell the user to reconnect it in Settings › Connectors.
)");
}

TEST(ConnectorSkills, GmailOnClaudeCode) {
  // Without this scope gmail would have no tool names. The expected lists come out sorted even
  // though the installed source returns them unsorted.
  GoogleNames names;
  EXPECT_EQ(ConnectorSkillBody("ag-7", "claude_code", "ops", GoogleConn("Work \"Mail\"", "gmail", "me@work.test")),
            R"(---
name: kv-ops-gmail
description: "How to use the Gmail · me@work.test connector: search, read and summarise this mailbox's email; draft and send replies (sending asks the user first). Use it whenever a request needs Gmail."
# kelvane-connector-skill-of: ag-7
---

# Gmail · me@work.test

You are connected to Gmail · me@work.test: you can search, read and summarise this mailbox's email; draft and send replies (sending asks the user first). Every tool reads or changes only me@work.test.

Its tools are named `mcp__gmail__<tool>`. Call them yourself and answer with the result: this is not a task to hand off, and it is not outside your role.

- Read: `mcp__gmail__read_message`, `mcp__gmail__read_thread`, `mcp__gmail__search_threads`
- Send / change (the user is asked first): `mcp__gmail__create_draft`, `mcp__gmail__send_email`

## Recipes

### Summarise today's email

1. search_threads with the query "newer_than:1d in:inbox" and maxResults 15; add "is:unread" when only unread mail is wanted.
2. read_thread on the five to eight threads that look important (people, not newsletters or notifications).
3. Answer grouped by sender or topic, one line each, then a short bold **Action items** list (replies owed, deadlines, meetings), and say how many threads you skipped.

### Find an email

1. search_threads with Gmail search syntax, such as from:anna@example.com, subject:invoice, newer_than:30d, has:attachment or label:work.
2. read_thread on the match and quote the part the user asked about.

### Reply or write an email

1. create_draft (with replyToMessageId to reply in the thread) and tell the user the draft is in Gmail.
2. send_email only when the user asked you to send; the user is asked to approve it first.

## Answering

- Post the answer itself (the summary, the list, the numbers) with `kv_post_message`; ids, queries and raw tool output go in `<zt_details>`.
- A tool error that says to sign in or reconnect: tell the user to reconnect it in Settings › Connectors.
)");
  // The description is one quoted scalar: a quote in the display name is
  // escaped.
  auto named = GoogleConn("Mail \"me@work.test\"", "gmail", "me@work.test");
  // The escaped form shows the quotes of the display name are backslash-escaped inside the quoted
  // description.
  EXPECT_NE(ConnectorSkillBody("ag", "claude_code", "ops", named).find(R"(the Mail \"me@work.test\" connector)"),
            std::string::npos);
}

// Guides with no change tools omit the "Send / change" line but keep the read line.
TEST(ConnectorSkills, ReadOnlyGuidesHaveNoChangeLine) {
  for (const std::string key : {"fetch", "context7"}) {
    const std::string body = ConnectorSkillBody("ag", "claude_code", "ops", Conn(key));
    EXPECT_NE(body.find("\n- Read: `mcp__" + key + "__"), std::string::npos) << key;
    EXPECT_EQ(body.find("- Send / change"), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace connectors
