/*
 * Tests DetectGitActivities, which reads a "bash" tool call's JSON input, cuts the command into
 * pieces at shell separators and turns each git subcommand of interest into a kind and a summary,
 * together with the git_internal helpers it is built from. The table cases show the behaviour:
 * global options such as -C, -c, --git-dir and --no-pager are skipped before the subcommand, and a
 * git reached by a path is accepted while git.exe is not. Separators inside quotes do not split a
 * command.
 */
#include "runtimes/git_activity.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace runtimes {
namespace {

// Builds the tool input {"command": command} through the JSON writer, so quotes and newlines in a
// command arrive escaped as a real call would send them.
std::string BashInput(const std::string& command) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("command");
  w.String(command);
  w.EndObject();
  return w.Take();
}

// Each case lists every activity expected, in order. For example, "echo 'a; git push' ; git tag
// v2" gives only the tag, because the quoted semicolon is not a separator. "git commit -m=joined"
// falls back to "Committed changes" because the joined form is not read as a message. "git
// checkout -- file.txt" gives nothing.
TEST(DetectGitActivities, CommandsGiveKindsAndSummaries) {
  struct Case {
    std::string command;
    std::vector<GitActivity> want;
  } cases[] = {
      {"cd repo && git push origin main", {{"git_push", "Pushed to origin/main"}}},
      {"git push -u origin feature", {{"git_push", "Pushed to feature"}}},
      {"git push", {{"git_push", "Pushed to the remote"}}},
      {"git push origin", {{"git_push", "Pushed to origin"}}},
      {R"(git commit -m "fix: the bug; really")", {{"git_commit", "Committed fix: the bug; really"}}},
      {"git commit --message 'one two'", {{"git_commit", "Committed one two"}}},
      {R"(git commit -am "x")", {{"git_commit", "Committed changes"}}},
      {"git commit -m=joined", {{"git_commit", "Committed changes"}}},
      {"git checkout -- file.txt", {}},
      {"git checkout -b feature/x", {{"git_checkout", "Created branch feature/x"}}},
      {"git checkout main", {{"git_checkout", "Switched to main"}}},
      {"git checkout", {}},
      {"git switch dev", {{"git_checkout", "Switched to dev"}}},
      {"git branch", {}},
      {"git branch -D old", {{"git_branch", "Deleted branch old"}}},
      {"git branch new-one", {{"git_branch", "Created branch new-one"}}},
      {"git clone https://example.com/org/widget.git/", {{"git_clone", "Cloned widget"}}},
      {"git clone git@example.com:org/tool.git", {{"git_clone", "Cloned tool"}}},
      {"git clone", {{"git_clone", "Cloned a repository"}}},
      {"git pull", {{"git_pull", "Pulled from the remote"}}},
      {"git pull upstream", {{"git_pull", "Pulled upstream"}}},
      {"git fetch --all", {{"git_fetch", "Fetched from the remote"}}},
      {"git fetch origin", {{"git_fetch", "Fetched from origin"}}},
      {"git merge", {{"git_merge", "Merged a branch"}}},
      {"git merge --no-ff topic", {{"git_merge", "Merged topic"}}},
      {"git tag", {{"git_tag", "Tagged a commit"}}},
      {"git tag v1.2", {{"git_tag", "Tagged v1.2"}}},
      {"echo 'a; git push' ; git tag v2", {{"git_tag", "Tagged v2"}}},
      {"git status && git log && git diff", {}},
      {"git -C /some/dir -c user.name=x commit -m done", {{"git_commit", "Committed done"}}},
      {"git --no-pager --git-dir .git fetch up", {{"git_fetch", "Fetched from up"}}},
      {"/usr/bin/git push", {{"git_push", "Pushed to the remote"}}},
      {"git.exe push", {}},
      {"git add . && git commit -m wip\ngit push origin HEAD",
       {{"git_commit", "Committed wip"}, {"git_push", "Pushed to origin/HEAD"}}},
      {"make || git pull | cat", {{"git_pull", "Pulled from the remote"}}},
  };
  // Streaming the command names the failing case, since the loop itself has one EXPECT for all of
  // them.
  for (const auto& c : cases) EXPECT_EQ(DetectGitActivities("bash", BashInput(c.command)), c.want) << c.command;
}

// Only the exact, case-sensitive name "bash" is examined. Input that is not JSON, has a non-string
// command or is empty gives no activities rather than an error.
TEST(DetectGitActivities, OnlyBashWithACommandIsExamined) {
  EXPECT_TRUE(DetectGitActivities("shell", BashInput("git push")).empty());
  EXPECT_TRUE(DetectGitActivities("Bash", BashInput("git push")).empty());
  EXPECT_TRUE(DetectGitActivities("bash", "{not json").empty());
  EXPECT_TRUE(DetectGitActivities("bash", R"({"command":7})").empty());
  EXPECT_TRUE(DetectGitActivities("bash", "").empty());
}

TEST(GitInternals, SplittingKeepsQuotedStretchesTogether) {
  using namespace git_internal;
  // Pieces are cut at &&, ;, | and newlines, blank pieces are dropped, and a quoted stretch keeps
  // its quotes at this stage.
  EXPECT_EQ(SplitShellCommand("a && b ; 'c;d' | \"e&f\"\n\n g"),
            (std::vector<std::string>{"a", "b", "'c;d'", "\"e&f\"", "g"}));
  // SplitArgs drops the quotes, so '' stays as one empty argument, and runs of spaces or tabs
  // separate arguments.
  EXPECT_EQ(SplitArgs("git  commit -m \"two words\" ''\t x"),
            (std::vector<std::string>{"git", "commit", "-m", "two words", "", "x"}));
  // A backslash is kept as a plain byte, not an escape, so the space still splits.
  EXPECT_EQ(SplitArgs("a\\ b"), (std::vector<std::string>{"a\\", "b"}));
  EXPECT_EQ(RepoName("repo"), "repo");
  EXPECT_EQ(RepoName("host:path/x.git"), "x");
  // Global options that leave no subcommand give no operation.
  EXPECT_FALSE(ParseGitOperation("git -C"));
  EXPECT_FALSE(ParseGitOperation("gitk push"));
  // The last path part is compared, so a backslash-separated path to git also counts.
  auto op = ParseGitOperation("C:\\bin\\git push o b");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->Subcommand, "push");
  // A flag that is the last argument has no value, and an empty string comes back.
  EXPECT_EQ(FlagValue({"-m"}, {"-m"}), "");
}

}  // namespace
}  // namespace runtimes
