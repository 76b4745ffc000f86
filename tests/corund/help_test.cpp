// Help page layout: refilling prose at 80 columns, option rows, and the
// fixed title lines and rows of each page.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "corund/help.h"

namespace corund {
namespace {

// Builds test strings of an exact length.
std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Plain lines of up to 80 characters pass unchanged, and longer ones are refilled at blanks. Lines
// that begin with two blanks or "$ " are never touched. Trailing blank lines are dropped, but
// inner blank lines stay.
TEST(Wrap, RefillsOnlyPlainLinesLongerThanTheWidth) {
  std::string eighty = Repeat('a', 39) + " " + Repeat('b', 40);  // exactly 80
  // 81 characters; the only blank becomes the line break.
  std::string eighty_one = Repeat('a', 40) + " " + Repeat('b', 40);
  std::string long_word = Repeat('x', 90);
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {eighty, eighty},
      {eighty_one, Repeat('a', 40) + "\n" + Repeat('b', 40)},
      {"  " + eighty_one, "  " + eighty_one},  // option rows are never rewrapped
      {"$ " + eighty_one, "$ " + eighty_one},  // nor example lines
      {"short\n\nlines\n\n\n", "short\n\nlines"},
      {"w " + long_word + " z", "w\n" + long_word + "\nz"},  // a long word stands alone
      {"one   two\tthree", "one   two\tthree"},               // short lines keep their blanks
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.in, 80), c.want) << c.in;
}

TEST(Wrap, CountsCharactersNotBytes) {
  // 78 letters, a blank and an em dash: 80 characters, 82 bytes.
  std::string line = Repeat('a', 78) + " —";
  EXPECT_EQ(WrapPlain(line, 80), line);
}

TEST(Wrap, GreedyFill) {
  // "aaa bbb" is exactly 7 characters and fits; adding " ccc" would make 11, so the break comes at
  // the same place for width 7 and for width 8.
  EXPECT_EQ(WrapPlain("aaa bbb ccc ddd", 7), "aaa bbb\nccc ddd");
  EXPECT_EQ(WrapPlain("aaa bbb ccc ddd", 8), "aaa bbb\nccc ddd");
  // "aaa  bbb" is 8 characters, more than 5, so it breaks, and the run of two blanks disappears at
  // the break.
  EXPECT_EQ(WrapPlain("aaa  bbb", 5), "aaa\nbbb");
}

TEST(RenderOptions, RowsAndEmptyList) {
  EXPECT_EQ(RenderOptions({}), "  <none>");
  EXPECT_EQ(RenderEnvs({}), "  <none>");
  // Each name is indented two blanks and followed by four. A description's second line is indented
  // 10 columns, which is where "two" starts in this example.
  EXPECT_EQ(RenderOptions({{"--a", "first"}, {"--bb", "two\nlines"}}),
            "  --a    first\n"
            "  --bb    two\n"
            "          lines");
}

TEST(HelpPages, SectionsInOrderWithTitleLines) {
  struct Page {
    std::string text;
    std::string title;
    bool subcommands;
  };
  std::vector<Page> pages = {
      {Usage(), "kelvane-corund — local runtime agent daemon (ZT-3 skeleton).", true},
      {UsageStart(), "kelvane-corund start — start the daemon in the foreground.", false},
      {UsageProviders(), "kelvane-corund providers — manage LLM provider records.", false},
      {UsageProvidersList(), "kelvane-corund providers list — list all configured providers.", false},
      {UsageModels(), "kelvane-corund models — enumerate models for a configured provider.", false},
      {UsageProvidersAdd(), "kelvane-corund providers add — Add a new provider record.", false},
  };
  for (const auto& p : pages) {
    // rfind at position 0 tests that the page starts with the NAME heading, the title line, a
    // blank line and SYNOPSIS.
    EXPECT_EQ(p.text.rfind("NAME\n" + p.title + "\n\nSYNOPSIS\n", 0), 0u) << p.text;
    std::vector<std::string> titles = {"NAME", "SYNOPSIS", "DESCRIPTION"};
    if (p.subcommands) titles.push_back("SUBCOMMANDS");
    for (auto t : {"OPTIONS", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES", "SEE ALSO"}) titles.push_back(t);
    // Headings are searched in order, each from the previous heading's position, so a heading that
    // comes too early fails the check.
    size_t at = 0;
    for (const auto& t : titles) {
      size_t found = p.text.find("\n" + t + "\n", at == 0 ? 0 : at);
      // NAME is the page's first line, with no newline before it, so its position is set to 0.
      if (t == "NAME") found = 0;
      ASSERT_NE(found, std::string::npos) << t << " in " << p.title;
      EXPECT_GE(found, at) << t << " out of order in " << p.title;
      at = found;
    }
    // Every page carries the same exit status table, word for word.
    EXPECT_NE(p.text.find("\nEXIT STATUS\n0  Success\n1  Unhandled error\n"
                          "2  Usage error (bad flag, missing arg, unknown sub-verb)\n"
                          "3  Authentication required\n4  Host unreachable or network error\n"),
              std::string::npos)
        << p.title;
    // Prose sections stay within 80 columns.
    size_t desc = p.text.find("\nDESCRIPTION\n");
    // The section ends at the first blank line after its heading, so only DESCRIPTION's first
    // paragraph is measured.
    size_t desc_end = p.text.find("\n\n", desc + 1);
    std::string body = p.text.substr(desc, desc_end - desc);
    size_t start = 0;
    while (start < body.size()) {
      size_t nl = body.find('\n', start);
      std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // Width is measured in UTF-8 characters, matching how Wrap counts.
      EXPECT_LE(base::Utf8Length(line), 80u) << line;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
}

TEST(HelpPages, TopLevelRows) {
  std::string u = Usage();
  // Each row must appear verbatim, including its indentation and column gaps.
  for (auto row : {"  kelvane-corund [--version] [--help]\n", "  kelvane-corund <command> [flags] [--help]\n",
                   "  kelvane-corund start [flags]\n",
                   "  kelvane-corund providers <list|get|add|remove|test> [flags]\n",
                   "  kelvane-corund models <list> [--provider <id>]\n",
                   "  kelvane-corund admin <release-session> [flags]\n",
                   "  admin      host-side admin actions (release-session)\n",
                   "  models     list models for a configured provider\n",
                   "  providers  manage LLM provider records (CRUD + smoke test)\n",
                   "  start      start the daemon (foreground, signal-trapped)\n",
                   "  version    print the corund version and exit\n",
                   "  --help, -h    show this help text and exit\n",
                   "  --version    long-form alias for the version subcommand\n",
                   "  CORUND_LOG_LEVEL    debug|info|warn|error — slog level\n"})
    EXPECT_NE(u.find(row), std::string::npos) << row;
  // A wrapped description continues on a line indented by 12 blanks.
  EXPECT_NE(u.find("emit machine-readable JSON for the command's result\n"
                   "            (start, version, providers list)\n"),
            std::string::npos);
}

TEST(HelpPages, ProvidersAddRows) {
  std::string p = UsageProvidersAdd();
  // The id pattern is shown in the row verbatim.
  EXPECT_NE(p.find("  --id <id>    provider id (matches ^[a-z0-9][a-z0-9_-]{0,31}$)\n"), std::string::npos);
  EXPECT_NE(p.find("  --api-style <style>    anthropic or openai\n"), std::string::npos);
  EXPECT_NE(p.find("\nENVIRONMENT\n  <none>\n"), std::string::npos);
}

}  // namespace
}  // namespace corund
