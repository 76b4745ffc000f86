// The detail page parser over small pages that each show one rule.
#include "skillsparser/skillsparser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skillsparser {
namespace {

std::string LD(const std::string& json) { return "<script type=\"application/ld+json\">" + json + "</script>"; }

TEST(ParseDetailHTML, PagesGiveTheirFields) {
  struct Case {
    const char* name;
    std::string page;
    SkillDetail want;
  };
  const std::vector<Case> cases = {
      {"graph with a lower-case type, publisher and install command",
       LD(R"({"@context":"https://schema.org","@graph":[{"@type":"WebPage"},{"@type":"softwareapplication",
           "description":"  From JSON  ","body":"Body text.","installCommand":" npx skills add a/b/c ",
           "url":"https://x/a","publisher":{"name":"Acme","url":"https://acme"},"applicationCategory":"Dev",
           "operatingSystem":"Any","offers":{"price":"0.00"}}]})"),
       {"From JSON", "Body text.", "npx skills add a/b/c", "https://x/a", "Acme", "https://acme", "Dev", "Any",
        "Free"}},
      {"meta description with references, prose div with nested divs",
       "<meta name=\"description\" content=\"Tom &amp; Jerry &lt;3\"><div class=\"mt-4 prose lg\"><h2>Use</h2>"
       "<div><p>Inner</p></div><p>Last</p></div><p>Outside</p>",
       {"Tom & Jerry <3", "## Use\n\n Inner\n\n Last", "", "", "", "", "", "", ""}},
      {"prose-lg is not prose: the whole page converts",
       "<div class=\"prose-lg\"><p>Only</p></div>", {"", "Only", "", "", "", "", "", "", ""}},
      {"no description: the body's first three sentences, an installer under its other name, a paid price",
       LD(R"({"@type":"SoftwareApplication","body":"One. Two! Three? Four.","install_command":"x",
           "offers":{"price":9.99}})"),
       {"One. Two! Three?", "One. Two! Three? Four.", "x", "", "", "", "", "", "Paid"}},
      {"legacy summary; a price text that is no number",
       LD(R"({"@type":"SoftwareApplication","offers":{"price":"free"}})") +
           "<h3>Summary</h3><p>Short <b>one</b></p>",
       // Without prose or body the whole page converts, script text included.
       {"Short  one", "{\"@type\":\"SoftwareApplication\",\"offers\":{\"price\":\"free\"}} \n\n### Summary\n\nShort  one", "", "", "", "", "", "", ""}},
      {"a JSON-LD text that does not parse is skipped",
       LD("{oops") + LD(R"({"x":{"@list":[{"@type":"SoftwareApplication","url":"u"}]}})"),
       {"", "{oops  {\"x\":{\"@list\":[{\"@type\":\"SoftwareApplication\",\"url\":\"u\"}]}}", "", "u", "", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    const SkillDetail got = ParseDetailHTML(c.page);
    EXPECT_EQ(got.Description, c.want.Description) << c.name;
    EXPECT_EQ(got.BodyMarkdown, c.want.BodyMarkdown) << c.name;
    EXPECT_EQ(got.InstallCommand, c.want.InstallCommand) << c.name;
    EXPECT_EQ(got.URL, c.want.URL) << c.name;
    EXPECT_EQ(got.PublisherName, c.want.PublisherName) << c.name;
    EXPECT_EQ(got.PublisherURL, c.want.PublisherURL) << c.name;
    EXPECT_EQ(got.ApplicationCategory, c.want.ApplicationCategory) << c.name;
    EXPECT_EQ(got.OperatingSystem, c.want.OperatingSystem) << c.name;
    EXPECT_EQ(got.PriceLabel, c.want.PriceLabel) << c.name;
  }
}

TEST(ParseDetailHTML, AnUnclosedProseDivGivesNoProse) {
  // The body then comes from the application object.
  const std::string page =
      LD(R"({"@type":"SoftwareApplication","body":"From body"})") + "<div class=\"prose\"><div>never closed</div>";
  EXPECT_EQ(ParseDetailHTML(page).BodyMarkdown, "From body");
}

TEST(HTMLToMarkdown, Conversions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>See <a href=\"/docs/y\">docs</a> &amp; more</p>", "See [docs](/docs/y) & more"},
      {"<p>a &lt; b</p>", "a"},  // the decoded "<" has no ">" after it
      {"<ul><li>one</li><li><strong>two</strong></li></ul>", "- one\n- **two**"},
      {"<pre><code>x</code></pre>", "```\n`x`\n```"},
      {"<p>a</p><p></p><p></p><p>b</p>", "a\n\n\nb"},
      {"<span class=\"k\">kept</span> <em>it</em>", "kept  _it_"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HTMLToMarkdown(in), want) << in;
}

TEST(Sentences, SplitAndFirst) {
  EXPECT_EQ(splitSentences("Fast tool. Works offline! version 2.0 ships"),
            (std::vector<std::string>{"Fast tool.", "Works offline! version 2.0 ships"}));
  EXPECT_EQ(splitSentences("e.g. Foo"), (std::vector<std::string>{"e.g.", "Foo"}));
  EXPECT_EQ(firstSentences("  A. B. C.  ", 2), "A. B.");
  EXPECT_EQ(firstSentences("A. B.", 0), "");
  EXPECT_EQ(firstSentences("   ", 3), "");
}

}  // namespace
}  // namespace skillsparser
