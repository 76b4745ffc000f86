// The argument checks: what may reach a git command line from the
// dashboard, and the texts of what may not.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "gitops/checks.h"
#include "gitops/git_fixture.h"

namespace gitops_checks_test {

using gitops::ErrBadArgument;

// Every check is bound to the same one-string signature, so checks that take different parameters
// can share one table.
struct Case {
  std::string name;
  std::function<base::Error(const std::string&)> check;
  std::string input;
  std::string want;  // "" when accepted
};

TEST(Checks, AcceptOrRefuseWithTheirTexts) {
  gittest::Repo repo;
  gitops::Runner r(repo.root());
  const base::Context ctx;
  auto ref = [](const std::string& s) { return gitops::checkRef(s); };
  // The branch and tag checks also take the runner and context on a real repository, while the
  // others take only the string.
  auto branch = [&](const std::string& s) { return gitops::checkBranchName(r, ctx, s); };
  auto tag = [&](const std::string& s) { return gitops::checkTagName(r, ctx, s); };
  auto remote = [](const std::string& s) { return gitops::checkRemoteName(s); };
  auto url = [](const std::string& s) { return gitops::checkURL(s); };
  auto stash = [](const std::string& s) { return gitops::checkStashRef(s); };
  // This string is 256 characters long. Its 255-character prefix is accepted and the whole string
  // is refused, which pins the ref length limit.
  const std::string long_ref = "a" + std::string(255, 'b');
  // Refs accept the suffixes ~, ^{} and @{n} but refuse "..", a leading dash and a trailing line
  // feed. Remotes are capped at 100 characters. ext:: and fd:: are refused in any case, with the
  // scheme reported in lower case, but a URL holding a space or tab gets the generic message
  // instead. Stash numbers may have at most five digits.
  const Case cases[] = {
      {"tilde after HEAD", ref, "HEAD~3", ""},
      {"remote-tracking", ref, "origin/main", ""},
      {"peeled tag", ref, "v1^{}", ""},
      {"stash as a ref", ref, "stash@{2}", ""},
      {"two dots", ref, "a..b", R"(invalid argument: not a valid ref: "a..b")"},
      {"option-like ref", ref, "-x", R"(invalid argument: not a valid ref: "-x")"},
      {"empty ref", ref, "", "invalid argument: missing ref"},
      {"255 characters", ref, long_ref.substr(0, 255), ""},
      {"256 characters", ref, long_ref, "invalid argument: not a valid ref: \"" + long_ref + "\""},
      {"trailing line feed", ref, "main\n", R"(invalid argument: not a valid ref: "main\n")"},
      {"branch", branch, "feature/x", ""},
      {"option-like branch", branch, "-f", R"(invalid argument: not a valid branch name: "-f")"},
      {"branch git refuses", branch, "a..b", R"(invalid argument: not a valid branch name: "a..b")"},
      {"empty branch", branch, "", R"(invalid argument: not a valid branch name: "")"},
      {"tag", tag, "v1.0", ""},
      {"tag git refuses", tag, "v1 0", R"(invalid argument: not a valid tag name: "v1 0")"},
      {"option-like tag", tag, "--delete", R"(invalid argument: not a valid tag name: "--delete")"},
      {"remote", remote, "up-stream.2", ""},
      {"empty remote", remote, "", R"(invalid argument: not a valid remote name: "")"},
      {"100-character remote", remote, std::string(100, 'r'), ""},
      {"101-character remote", remote, std::string(101, 'r'),
       "invalid argument: not a valid remote name: \"" + std::string(101, 'r') + "\""},
      {"remote with a line feed", remote, "origin\n", R"(invalid argument: not a valid remote name: "origin\n")"},
      {"https URL", url, "https://example.com/r.git", ""},
      {"upper-case ext", url, "EXT::x", R"(invalid argument: remote URL scheme "ext::" is not allowed)"},
      {"fd", url, "fd::3", R"(invalid argument: remote URL scheme "fd::" is not allowed)"},
      {"ext with a space", url, "ext::sh -c id", "invalid argument: not a valid remote URL"},
      {"ext with a tab", url, "EXT::x\ty", "invalid argument: not a valid remote URL"},
      {"URL with a space", url, "https://a b", "invalid argument: not a valid remote URL"},
      {"option-like URL", url, "--upload-pack=x", "invalid argument: not a valid remote URL"},
      {"empty URL", url, "", "invalid argument: not a valid remote URL"},
      {"stash", stash, "stash@{12345}", ""},
      {"six-digit stash", stash, "stash@{123456}", R"(invalid argument: not a valid stash: "stash@{123456}")"},
      {"stash without number", stash, "stash", R"(invalid argument: not a valid stash: "stash")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty want means the input must be accepted; otherwise both the exact text and the
    // sentinel are checked.
    base::Error err = c.check(c.input);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // ASSERT ends the whole test at the first case that is wrongly accepted, before the message
      // of an absent error is read.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
      // Matching on the sentinel, not the text, is what callers rely on to classify the failure.
      EXPECT_TRUE(err.Is(ErrBadArgument()));
    }
  }
}

// Backslashes become slashes, a leading "./" or "/" and surrounding spaces are dropped, and a
// leading dash is kept. Drive-letter forms are refused as not relative, ".." as an escape, and
// blank input, a bare "./" or a path holding a NUL byte as missing.
TEST(Checks, CleanPathMakesProjectRelativePathsOrRefuses) {
  struct PathCase {
    std::string in;
    std::string want;  // the cleaned path, or the error text
    bool ok;
  };
  const PathCase cases[] = {
      {R"(.\a\b)", "a/b", true},
      {"/a/b", "a/b", true},
      {"  a b.txt ", "a b.txt", true},
      {"-rf", "-rf", true},
      {"C:x", R"(invalid argument: path must be relative: "C:x")", false},
      {"C:/x", R"(invalid argument: path must be relative: "C:/x")", false},
      {"a/../b", R"(invalid argument: path escapes the project: "a/../b")", false},
      {"..", R"(invalid argument: path escapes the project: "..")", false},
      {"   ", "invalid argument: missing path", false},
      {"./", "invalid argument: missing path", false},
      {std::string("a\0b", 3), "invalid argument: missing path", false},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = gitops::cleanPath(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_TRUE(got.error().Is(ErrBadArgument()));
    }
  }
  // The error names "../b", the first bad entry in order, and not the later "c:".
  auto some = gitops::cleanPaths({"a", "../b", "c:"});
  ASSERT_FALSE(some.ok());
  EXPECT_EQ(some.error().Message(), R"(invalid argument: path escapes the project: "../b")");
}

// badArg formats printf-style and adds the "invalid argument: " prefix. Is matches the sentinel
// itself, so a plain error with the same text does not count.
TEST(Checks, OnlyTheSentinelIsABadArgument) {
  EXPECT_TRUE(gitops::badArg("x %d", 1).Is(ErrBadArgument()));
  EXPECT_EQ(gitops::badArg("x %d", 1).Message(), "invalid argument: x 1");
  EXPECT_FALSE(base::Error::New("invalid argument: lookalike").Is(ErrBadArgument()));
}

}  // namespace gitops_checks_test
