// Manual-page style help texts of the corund command line.
//
// A page is a list of titled sections written one after another; prose
// bodies (NAME, DESCRIPTION) are refilled at 80 columns, list bodies are
// indented by two blanks and kept as written.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corund {

struct HelpSection {
  std::string title;
  std::string body;
};

// (name, text) rows of an OPTIONS or ENVIRONMENT list.
using HelpPairs = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kHelpWidth = 80;

// Writes the sections in order, an empty line between two sections.
void FormatHelp(std::ostream& out, const std::vector<HelpSection>& sections);
std::string FormatHelp(const std::vector<HelpSection>& sections);

// Refills each plain line at `width`; empty lines, lines that begin with two
// blanks and "$ " example lines are kept as they are.
std::string Wrap(std::string_view text, size_t width);
// Greedy refill of one line; words are never hyphenated.
std::string WrapPlain(std::string_view line, size_t width);

// "  name    text" rows; a text's later lines line up under its first.
std::string RenderOptions(const HelpPairs& pairs);
std::string RenderEnvs(const HelpPairs& pairs);

// The EXIT STATUS body shared by every page.
std::string_view ExitStatusText();

struct LeafPage {
  std::string command;  // "providers add"
  std::string summary;
  std::string synopsis;  // already indented
  std::string description;
  HelpPairs options;
  HelpPairs envs;
  std::string examples;  // already indented
  std::string see_also;  // already indented
};
std::string LeafUsage(const LeafPage& page);

// The pages themselves.
std::string Usage();
std::string UsageStart();
std::string UsageProviders();
std::string UsageProvidersList();
std::string UsageProvidersAdd();
std::string UsageModels();

// The provider id rule that `providers add` checks and its page quotes.
std::string_view ProviderIDPattern();

}  // namespace corund
