// A skills registry detail page read for what it says about the skill: its
// Markdown text, description, install command, publisher and price. Pages
// are untrusted input: nothing here fails, what cannot be found is empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skillsparser {

struct SkillDetail {
  std::string Description;
  std::string BodyMarkdown;
  std::string InstallCommand;
  std::string URL;
  std::string PublisherName;
  std::string PublisherURL;
  std::string ApplicationCategory;
  std::string OperatingSystem;
  std::string PriceLabel;  // "Free", "Paid" or empty
};

SkillDetail ParseDetailHTML(std::string_view page);

// The page markup the registry uses, turned into Markdown: headings,
// paragraphs, lists, code, emphasis and links; other tags dropped.
std::string HTMLToMarkdown(std::string_view html);

// Sentences end at ".", "!" or "?" followed by white space and an upper-case
// letter, or by the end of the text.
std::vector<std::string> splitSentences(std::string_view text);
std::string firstSentences(std::string_view text, int n);

// Every HTML character reference decoded.
std::string DecodeCharRefs(std::string_view s);

}  // namespace skillsparser
