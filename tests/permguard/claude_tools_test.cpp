/*
 * Tests how an agent tool call, given as a tool name and a JSON input, becomes a permission
 * request, and which deny rules are generated for blocked folders. FromClaudeTool copies the
 * working folder into the request and sets decided when it recognises the tool and finds the input
 * it needs. Each table row gives the expected decided flag, paths, write flag, command, URL and
 * search flag.
 */
#include <gtest/gtest.h>

#include "permguard/claude_tools.h"

namespace permguard {
namespace {

using Value = base::json::Value;

// These fields mirror the request that FromClaudeTool returns, plus the decided flag beside it.
struct ToolCase {
  const char* tool;
  Value input;
  bool decided;
  std::vector<std::string> paths;
  bool write;
  std::string command;
  std::string url;
  bool search;
};

TEST(FromClaudeTool, Table) {
  const ToolCase cases[] = {
      {"Bash", {{"command", "git push"}}, true, {}, false, "git push", "", false},
      {"Bash", {{"command", 5}}, false, {}, false, "", "", false},
      {"PowerShell", {{"command", "Remove-Item x"}}, true, {}, false, "Remove-Item x", "", false},
      {"KillShell", {{"shell_id", "1"}}, false, {}, false, "", "", false},
      {"Edit", {{"file_path", "/home/user/proj/a.ts"}}, true, {"/home/user/proj/a.ts"}, true, "", "", false},
      {"MultiEdit", {{"file_path", "a.ts"}}, true, {"a.ts"}, true, "", "", false},
      {"Write", {{"file_path", "notes.md"}}, true, {"notes.md"}, true, "", "", false},
      {"Edit", Value::object(), true, {}, true, "", "", false},
      {"NotebookEdit", {{"notebook_path", "n.ipynb"}}, true, {"n.ipynb"}, true, "", "", false},
      {"Read", {{"file_path", "/etc/passwd"}}, true, {"/etc/passwd"}, false, "", "", false},
      {"Grep", {{"pattern", "x"}, {"path", "src"}}, true, {"src"}, false, "", "", false},
      {"Glob", {{"pattern", "*"}}, true, {}, false, "", "", false},
      // A pattern with folders in it is checked where they lead.
      {"Glob", {{"pattern", "../../.ssh/*"}}, true, {"../../.ssh"}, false, "", "", false},
      {"Glob", {{"path", "src"}, {"pattern", "../*"}}, true, {"src", "src/.."}, false, "", "", false},
      {"Glob", {{"pattern", "~/.aws/**"}}, true, {"~/.aws"}, false, "", "", false},
      {"Glob", {{"path", "src"}, {"pattern", "/etc/pass*"}}, true, {"src", "/etc"}, false, "", "", false},
      {"Grep", {{"pattern", "key"}, {"glob", "../.ssh/id_*"}}, true, {"../.ssh"}, false, "", "", false},
      {"Glob", {{"pattern", "src/**/*.ts"}}, true, {"src"}, false, "", "", false},
      {"Glob", {{"pattern", "**/*.ts"}}, true, {"."}, false, "", "", false},
      {"LS", {{"path", "/tmp"}}, true, {"/tmp"}, false, "", "", false},
      {"WebFetch", {{"url", "https://x.test"}}, true, {}, false, "", "https://x.test", false},
      {"WebFetch", Value::object(), false, {}, false, "", "", false},
      {"WebSearch", {{"query", "x"}}, true, {}, false, "", "", true},
      {"bash", {{"command", "ls"}}, false, {}, false, "", "", false},
      {"mcp__x__y", {{"command", "ls"}}, false, {}, false, "", "", false},
      {"Bash", Value("not an object"), false, {}, false, "", "", false},
  };
  for (const auto& c : cases) {
    // Labels any failure with the row's tool and input.
    SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
    auto got = FromClaudeTool(c.tool, c.input, "/home/user/proj");
    EXPECT_EQ(got.decided, c.decided);
    EXPECT_EQ(got.request.Dir, "/home/user/proj");
    EXPECT_EQ(got.request.Paths, c.paths);
    EXPECT_EQ(got.request.Write, c.write);
    EXPECT_EQ(got.request.Command, c.command);
    EXPECT_EQ(got.request.URL, c.url);
    EXPECT_EQ(got.request.Search, c.search);
    // None of these tools sets Delete.
    EXPECT_FALSE(got.request.Delete);
  }
}

TEST(ClaudeDenyRules, AbsoluteFoldersOnly) {
  // Only absolute folders produce rules; relative ones are dropped. ".." segments and trailing
  // slashes are resolved first. Each folder gets Read and Edit rules for itself and for everything
  // under it, written with a doubled leading slash.
  EXPECT_EQ(ClaudeDenyRules({"/home/user/.aws", "relative/x", "/home/user/../user/.ssh/"}),
            (std::vector<std::string>{"Read(//home/user/.aws)", "Read(//home/user/.aws/**)", "Edit(//home/user/.aws)",
                                      "Edit(//home/user/.aws/**)", "Read(//home/user/.ssh)",
                                      "Read(//home/user/.ssh/**)", "Edit(//home/user/.ssh)",
                                      "Edit(//home/user/.ssh/**)"}));
  EXPECT_TRUE(ClaudeDenyRules({}).empty());
  EXPECT_EQ(ClaudeDenyRules({"/"}), (std::vector<std::string>{"Read(//)", "Read(//**)", "Edit(//)", "Edit(//**)"}));
}

}  // namespace
}  // namespace permguard
