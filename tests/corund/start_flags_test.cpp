// Options of `start`: environment twins and their defaults, the parser's
// conventions and errors, and the required-option rules.
#include <gtest/gtest.h>

#include <map>

#include "corund/help.h"
#include "corund/start_flags.h"

namespace corund {
namespace {

// Looks the name up in the map and gives an empty string for any variable that is absent.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The working folder comes from a callback fixed to cwd, so the ProjectRoot default is
// predictable, and an empty cwd leaves it with no default.
StartParse Parse(std::vector<std::string> args, std::map<std::string, std::string> vars = {},
                 std::string cwd = "/cwd") {
  return ParseStartArgs(args, EnvOf(vars), [cwd] { return cwd; });
}

// With no arguments, every environment twin fills its own field. CORUND_MCP_PORT's "-1" is taken
// as given, the heartbeat defaults to 10 seconds, and JSON output stays off.
TEST(StartFlags, EnvironmentTwinsAreTheDefaults) {
  auto p = Parse({}, {{"CORUND_HOST", "https://h"},
                      {"CORUND_TICKET", "t"},
                      {"CORUND_BEARER", "b"},
                      {"CORUND_PROJECT_ROOT", "/p"},
                      {"CORUND_SERVER", "s"},
                      {"CORUND_LABEL", "lab"},
                      {"CORUND_WORKSPACE_ALIAS", "ali"},
                      {"CORUND_LOG_FILE", "/l"},
                      {"CORUND_MCP_PORT", "-1"},
                      {"CORUND_DATA_DIR", "/d"}});
  ASSERT_TRUE(p.parsed) << p.message;
  const auto& f = p.parsed->flags;
  EXPECT_EQ(f.Host, "https://h");
  EXPECT_EQ(f.Ticket, "t");
  EXPECT_EQ(f.Bearer, "b");
  EXPECT_EQ(f.ProjectRoot, "/p");
  EXPECT_EQ(f.Server, "s");
  EXPECT_EQ(f.Label, "lab");
  EXPECT_EQ(f.WorkspaceAlias, "ali");
  EXPECT_EQ(f.LogFile, "/l");
  EXPECT_EQ(f.MCPPort, -1);
  EXPECT_EQ(f.DataDir, "/d");
  EXPECT_EQ(f.Heartbeat, std::chrono::seconds(10));
  EXPECT_FALSE(p.parsed->json);
}

TEST(StartFlags, CommandLineWinsInEveryForm) {
  std::map<std::string, std::string> env = {{"CORUND_TICKET", "env-t"}, {"CORUND_SERVER", "env-s"},
                                            {"CORUND_LABEL", "env-l"}, {"CORUND_MCP_PORT", "7"}};
  // Covers "--name value", "-name=value", "--name=value" and single-dash spellings. "0x10" reads
  // as 16 and "1m30s" as 90 seconds. "trailing" ends the options, so the later "--label ignored"
  // is never read.
  auto p = Parse({"--ticket", "cli-t", "-server=cli-s", "--label=cli-l", "-mcp-port", "0x10", "--heartbeat=1m30s",
                  "-json", "trailing", "--label", "ignored"},
                 env);
  ASSERT_TRUE(p.parsed) << p.message;
  const auto& f = p.parsed->flags;
  EXPECT_EQ(f.Ticket, "cli-t");
  EXPECT_EQ(f.Server, "cli-s");
  EXPECT_EQ(f.Label, "cli-l");  // parsing stopped at "trailing"
  // The same "0x10" in CORUND_MCP_PORT reads as 0 instead, as the next test shows.
  EXPECT_EQ(f.MCPPort, 16);
  EXPECT_EQ(f.Heartbeat, std::chrono::seconds(90));
  EXPECT_TRUE(p.parsed->json);
}

TEST(StartFlags, DefaultsWhenNothingIsSet) {
  // "auto" is not a number, so the port from the environment falls back to 0.
  auto p = Parse({"--ticket", "t", "--server", "s"}, {{"CORUND_MCP_PORT", "auto"}});
  ASSERT_TRUE(p.parsed) << p.message;
  const auto& f = p.parsed->flags;
  EXPECT_EQ(f.Host, "http://127.0.0.1:4317");
  EXPECT_EQ(f.ProjectRoot, "/cwd");  // the working folder
  EXPECT_EQ(f.MCPPort, 0);           // a word in CORUND_MCP_PORT counts as 0
  // Hex, a leading space and an overflowing value each give 0 when they come from the environment.
  for (auto unread : {"0x10", " 4", "99999999999"}) {
    auto q = Parse({"--ticket", "t", "--server", "s"}, {{"CORUND_MCP_PORT", unread}});
    ASSERT_TRUE(q.parsed) << q.message;
    EXPECT_EQ(q.parsed->flags.MCPPort, 0) << unread;
  }
  EXPECT_EQ(f.Label, "");            // "corund" comes later, from the hub
  EXPECT_EQ(f.WorkspaceAlias, "");
  auto labelled = Parse({"--ticket", "t", "--server", "s", "--label", "desk"});
  ASSERT_TRUE(labelled.parsed);
  // With a label and no alias, the alias takes the label's value.
  EXPECT_EQ(labelled.parsed->flags.WorkspaceAlias, "desk");
}

// Rule errors end with the whole usage page (with_page). Parser errors end with a "Usage of
// start:" line instead. "-help" exits 2, but a help word anywhere else, even as an option's value,
// exits 0 with the page alone.
TEST(StartFlags, UsageErrors) {
  const std::string page = UsageStart();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string cwd;
    int code;
    std::string message_prefix;
    bool with_page;
  };
  std::vector<Case> cases = {
      {{"--server", "s"}, {}, "/cwd", 2,
       "error: --ticket (or CORUND_TICKET) is required; obtain one via `kelvane session run` which calls "
       "/api/chat/credentials\n\n",
       true},
      {{"--ticket", "t", "--server", "s"}, {}, "", 2,
       "error: --project-root (or CORUND_PROJECT_ROOT) is required\n\n", true},
      {{"--ticket", "t"}, {}, "/cwd", 2, "error: --server (or CORUND_SERVER) is required\n\n", true},
      {{"--ticket", "t", "--server", "s", "--heartbeat", "0s"}, {}, "/cwd", 2,
       "error: --heartbeat must be positive\n\n", true},
      {{"--auth"}, {}, "/cwd", 2, "flag provided but not defined: -auth\nUsage of start:\n", false},
      {{"--ticket"}, {}, "/cwd", 2, "flag needs an argument: -ticket\nUsage of start:\n", false},
      {{"--heartbeat", "10"}, {}, "/cwd", 2,
       "invalid value \"10\" for flag -heartbeat: parse error\nUsage of start:\n", false},
      {{"--mcp-port", "x"}, {}, "/cwd", 2, "invalid value \"x\" for flag -mcp-port: parse error\nUsage of start:\n",
       false},
      {{"--json=maybe"}, {}, "/cwd", 2, "invalid boolean value \"maybe\" for -json: parse error\nUsage of start:\n",
       false},
      {{"---x"}, {}, "/cwd", 2, "bad flag syntax: ---x\nUsage of start:\n", false},
      {{"-help"}, {}, "/cwd", 2, "Usage of start:\n", false},
      {{"--label", "help"}, {}, "/cwd", 0, page, false},
      {{"--ticket", "t", "-h"}, {}, "/cwd", 0, page, false},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args, c.env, c.cwd);
    std::string name = c.args.empty() ? "" : c.args[0];
    EXPECT_FALSE(p.parsed) << name;
    EXPECT_EQ(p.exit_code, c.code) << name;
    // rfind with position 0 checks that the message starts with the expected prefix.
    EXPECT_EQ(p.message.rfind(c.message_prefix, 0), 0u) << name << ": " << p.message;
    if (c.with_page) {
      EXPECT_EQ(p.message, c.message_prefix + page) << name;
    }
  }
}

// Environment values appear as defaults in the listing, except the ticket's and the bearer's.
// Options are listed in alphabetical order.
TEST(StartFlags, ListingSortsOptionsAndHidesSecrets) {
  std::string listing = StartOptionListing(EnvOf({{"CORUND_TICKET", "secret-ticket"},
                                                  {"CORUND_BEARER", "secret-bearer"},
                                                  {"CORUND_LABEL", "desk"}}));
  EXPECT_EQ(listing.find("secret"), std::string::npos) << listing;
  EXPECT_NE(listing.find("  -label string\n    \thuman label (default \"desk\")\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("  -heartbeat duration\n    \theartbeat interval (default 10s)\n"), std::string::npos);
  EXPECT_NE(listing.find("  -host string\n    \tzt-host base URL (default \"http://127.0.0.1:4317\")\n"),
            std::string::npos);
  EXPECT_NE(listing.find("  -json\n    \temit {\"ok\":true,...} envelope on success\n"), std::string::npos);
  EXPECT_LT(listing.find("-bearer"), listing.find("-data-dir"));
  // Only checks that -workspace-alias is present; comparing against npos means found.
  EXPECT_LT(listing.find("-workspace-alias"), std::string::npos);
  EXPECT_LT(listing.find("-ticket"), listing.find("-workspace-alias"));
}

}  // namespace
}  // namespace corund
