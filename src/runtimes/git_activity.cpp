/*
 * Finds git operations in a bash tool call from its command text alone. DetectGitActivities takes
 * the "command" string from the JSON input, SplitShellCommand cuts it at unquoted separators, and
 * SplitArgs breaks each piece into words. ParseGitOperation keeps the pieces run by git and splits
 * off the subcommand. kKinds names the kind, and GitActivitySummary, with Positional and
 * FlagValue, writes the sentence; a piece adds nothing when its subcommand is unlisted or its
 * summary is nullopt.
 */
#include "runtimes/git_activity.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json.h"
#include "base/strings.h"

namespace runtimes {
namespace git_internal {
namespace {

// Maps each subcommand to its activity kind, with switch and checkout sharing git_checkout; an
// unlisted subcommand such as status is dropped before any summary is built.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kKinds{{
    {"commit", "git_commit"},
    {"push", "git_push"},
    {"branch", "git_branch"},
    {"checkout", "git_checkout"},
    {"switch", "git_checkout"},
    {"merge", "git_merge"},
    {"fetch", "git_fetch"},
    {"pull", "git_pull"},
    {"clone", "git_clone"},
    {"tag", "git_tag"},
}};

// Global options of git that take the next word as their value.
constexpr std::array<std::string_view, 5> kGlobalValueOptions{"-C", "-c", "--git-dir", "--work-tree", "--namespace"};
// Subcommand options treated as taking the next word as their value.
constexpr std::array<std::string_view, 6> kValueOptions{"-m", "--message", "-b", "--branch", "-u", "--set-upstream"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

bool HasArg(const std::vector<std::string>& args, std::initializer_list<std::string_view> names) {
  for (const auto& a : args)
    for (auto n : names)
      if (a == n) return true;
  return false;
}

// Operands are the words left after dropping those that start with '-' and the word after a
// kValueOptions flag: args {"-m","wip","a.c"} give {"a.c"}. An empty word counts as an operand.
std::vector<std::string> Positional(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].empty() && args[i][0] == '-') {
      if (OneOf(kValueOptions, args[i])) ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

}  // namespace

// Quote characters and what lies between them stay in the piece, so a separator inside quotes does
// not split: `git add . && git commit -m "a;b"` gives two pieces. "&&" leaves an empty piece,
// which flush drops.
std::vector<std::string> SplitShellCommand(std::string_view command) {
  std::vector<std::string> pieces;
  std::string current;
  char quote = 0;
  auto flush = [&] {
    std::string_view trimmed = base::TrimSpace(current);
    if (!trimmed.empty()) pieces.emplace_back(trimmed);
    current.clear();
  };
  for (char c : command) {
    if (quote) {
      if (c == quote) quote = 0;
      current += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      current += c;
    } else if (c == '\n' || c == '&' || c == ';' || c == '|') {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  return pieces;
}

// Quotes open and close a stretch and are removed, and text on both sides joins into one word:
// `-m"a b"` becomes the word "-ma b", and `""` becomes an empty word.
std::vector<std::string> SplitArgs(std::string_view piece) {
  std::vector<std::string> words;
  std::string current;
  bool in_word = false;  // a quoted stretch makes a word even when empty
  char quote = 0;
  for (char c : piece) {
    if (quote) {
      if (c == quote) quote = 0;
      else current += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(current));
      current.clear();
      in_word = false;
    } else {
      current += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(current));
  return words;
}

// The first word's last path element must be git, so /usr/bin/git qualifies. Leading '-' words are
// skipped, and a kGlobalValueOptions word also skips its value: "git -C repo commit -m x" gives
// commit with {"-m","x"}.
std::optional<GitOperation> ParseGitOperation(std::string_view piece) {
  std::vector<std::string> words = SplitArgs(piece);
  if (words.empty() || base::LastPathElement(words[0]) != "git") return std::nullopt;
  for (size_t i = 1; i < words.size(); ++i) {
    if (!words[i].empty() && words[i][0] == '-') {
      if (OneOf(kGlobalValueOptions, words[i])) ++i;
      continue;
    }
    GitOperation op;
    op.Subcommand = words[i];
    op.Args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    return op;
  }
  return std::nullopt;
}

// Returns the value after the first word equal to any of the names; a flag that ends the list
// gives empty, which callers treat like an absent flag.
std::string FlagValue(const std::vector<std::string>& args, std::initializer_list<std::string_view> names) {
  for (size_t i = 0; i < args.size(); ++i) {
    for (auto n : names) {
      if (args[i] != n) continue;
      if (i + 1 >= args.size()) return {};
      return std::string(base::TrimChars(args[i + 1], "\"'"));
    }
  }
  return {};
}

std::string RepoName(std::string_view source) {
  if (!source.empty() && source.back() == '/') source.remove_suffix(1);
  if (source.size() >= 4 && source.substr(source.size() - 4) == ".git") source.remove_suffix(4);
  size_t sep = source.find_last_of("/:");
  return std::string(sep == std::string_view::npos ? source : source.substr(sep + 1));
}

// The operands shape the sentence: push with {"origin","main"} gives "Pushed to origin/main";
// branch with no operand gives nullopt; and -d, -D or --delete anywhere reports a deletion.
std::optional<std::string> GitActivitySummary(const std::string& sub, const std::vector<std::string>& args) {
  std::vector<std::string> pos = Positional(args);
  if (sub == "commit") {
    std::string message = FlagValue(args, {"-m", "--message"});
    return message.empty() ? "Committed changes" : "Committed " + message;
  }
  if (sub == "push") {
    if (pos.empty()) return "Pushed to the remote";
    if (pos.size() == 1) return "Pushed to " + pos[0];
    return "Pushed to " + pos[0] + "/" + pos[1];
  }
  if (sub == "pull") return pos.empty() ? "Pulled from the remote" : "Pulled " + pos[0];
  if (sub == "fetch") return pos.empty() ? "Fetched from the remote" : "Fetched from " + pos[0];
  if (sub == "merge") return pos.empty() ? "Merged a branch" : "Merged " + pos[0];
  if (sub == "tag") return pos.empty() ? "Tagged a commit" : "Tagged " + pos[0];
  if (sub == "clone") return pos.empty() ? "Cloned a repository" : "Cloned " + RepoName(pos[0]);
  if (sub == "branch") {
    if (pos.empty()) return std::nullopt;
    if (HasArg(args, {"-d", "-D", "--delete"})) return "Deleted branch " + pos[0];
    return "Created branch " + pos[0];
  }
  if (sub == "checkout" || sub == "switch") {
    // A "--" anywhere reports nothing; otherwise a -b or --branch value wins over the operands.
    if (HasArg(args, {"--"})) return std::nullopt;
    std::string created = FlagValue(args, {"-b", "--branch"});
    if (!created.empty()) return "Created branch " + created;
    if (pos.empty()) return std::nullopt;
    return "Switched to " + pos[0];
  }
  return std::nullopt;
}

}  // namespace git_internal

std::vector<GitActivity> DetectGitActivities(std::string_view tool, std::string_view input) {
  using namespace git_internal;
  if (tool != "bash") return {};
  auto parsed = base::json::Parse(input);
  if (!parsed.ok() || !parsed->is_object()) return {};
  auto it = parsed->find("command");
  if (it == parsed->end() || !it->is_string()) return {};
  std::vector<GitActivity> out;
  for (const auto& piece : SplitShellCommand(it->get_ref<const std::string&>())) {
    auto op = ParseGitOperation(piece);
    if (!op) continue;
    auto kind = std::find_if(kKinds.begin(), kKinds.end(), [&](const auto& k) { return k.first == op->Subcommand; });
    if (kind == kKinds.end()) continue;
    auto summary = GitActivitySummary(op->Subcommand, op->Args);
    if (!summary) continue;
    out.push_back({std::string(kind->second), std::move(*summary)});
  }
  return out;
}

}  // namespace runtimes
