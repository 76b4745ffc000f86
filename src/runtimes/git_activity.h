// Git activity of a shell tool call: a commit with its message, a push with
// its target, and so on, one plain line each for the chat. The detection is
// purely textual: nothing is run and no repository is looked at.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtimes {

struct GitActivity {
  std::string Kind;     // "git_commit", "git_push", ...
  std::string Summary;  // one plain sentence
  bool operator==(const GitActivity&) const = default;
};

// The git operations found in a "bash" call's command, in command order;
// empty for other tools, undecodable input and commands without git work.
std::vector<GitActivity> DetectGitActivities(std::string_view tool, std::string_view input);

// The steps, each a pure function.
namespace git_internal {

struct GitOperation {
  std::string Subcommand;
  std::vector<std::string> Args;
};

// Pieces of a command line, split at unquoted newline, "&", ";" and "|".
std::vector<std::string> SplitShellCommand(std::string_view command);
// Words of one piece, split at unquoted blanks and tabs; quotes dropped.
std::vector<std::string> SplitArgs(std::string_view piece);
std::optional<GitOperation> ParseGitOperation(std::string_view piece);
std::optional<std::string> GitActivitySummary(const std::string& subcommand, const std::vector<std::string>& args);
// The word after the first argument equal to one of names, quotes trimmed.
std::string FlagValue(const std::vector<std::string>& args, std::initializer_list<std::string_view> names);
// "git@host:org/repo.git/" -> "repo".
std::string RepoName(std::string_view source);

}  // namespace git_internal
}  // namespace runtimes
