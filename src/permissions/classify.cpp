#include "permissions/classify.h"

#include <algorithm>

#include "permissions/action.h"
#include "permissions/command_tables.h"
#include "permissions/command_words.h"
#include "permissions/text.h"

namespace permissions {
namespace {

using detail::Word;

bool AnyArgEqualFold(const std::vector<Word>& words, std::string_view want) {
  for (size_t i = 1; i < words.size(); ++i)
    if (text::EqualFold(words[i].text, want)) return true;
  return false;
}

bool IsPipInstall(std::string_view name, const std::vector<Word>& words) {
  if (name != "python" && name != "python3" && name != "py") return false;
  if (words.size() <= 3) return false;  // more than two arguments
  return words[1].text == "-m" && text::HasPrefix(text::Lower(words[2].text), "pip") &&
         text::EqualFold(words[3].text, "install");
}

// The hits beyond "run" of one program and its arguments.
std::vector<Hit> Special(const std::string& name, const std::vector<Word>& words) {
  std::vector<Hit> hits;
  const std::string sub = detail::Subcommand(name, words);
  if (tables::IsDeleteProgram(name)) {
    hits.push_back({std::string(kDelete), name, ""});
  } else if (name == "git" && sub == "clean") {
    hits.push_back({std::string(kDelete), "git clean", ""});
  } else if (name == "find" && AnyArgEqualFold(words, "-delete")) {
    hits.push_back({std::string(kDelete), "find -delete", ""});
  }
  if (name == "git" && sub == "push") hits.push_back({std::string(kPush), "git push", ""});
  if (tables::IsInternetProgram(name)) hits.push_back({std::string(kInternet), name, ""});
  if (const auto* verbs = tables::InstallVerbs(name)) {
    for (auto verb : *verbs) {
      if (!sub.empty() && text::EqualFold(verb, sub)) {
        hits.push_back({std::string(kInstall), name + " " + sub, ""});
        break;
      }
    }
  }
  if (IsPipInstall(name, words)) hits.push_back({std::string(kInstall), "pip install", ""});
  if (name == "install-module" || name == "install-package" || name == "install-script")
    hits.push_back({std::string(kInstall), name, ""});
  return hits;
}

// Pushes the segments of `command` so that they pop in order of appearance.
void PushSegments(std::vector<std::string>& stack, std::string_view command) {
  std::vector<std::string> segs = detail::Segments(command);
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) stack.push_back(std::move(*it));
}

// Commands substituted into a segment run too; they are read right after it.
void PushSubstitutions(std::vector<std::string>& stack, std::string_view seg) {
  std::vector<std::string> inner = detail::Substitutions(seg);
  for (auto it = inner.rbegin(); it != inner.rend(); ++it) PushSegments(stack, *it);
}

}  // namespace

// Shells inside shells are unwrapped with an explicit stack rather than by
// recursion, so no nesting depth can exhaust the call stack.
std::vector<Hit> ClassifyCommand(std::string_view command) {
  std::vector<Hit> hits;
  std::vector<std::string> stack;
  PushSegments(stack, command);
  while (!stack.empty()) {
    std::string seg = std::move(stack.back());
    stack.pop_back();
    std::vector<Word> words = detail::ProgramWords(detail::Tokens(seg));
    if (words.empty()) continue;
    std::string name = detail::ProgramName(words[0].text);
    if (auto inner = detail::Wrapped(name, words)) {
      PushSegments(stack, *inner);
      continue;
    }
    hits.push_back({std::string(kRun), name, seg});
    for (auto& h : Special(name, words)) {
      h.part = seg;
      hits.push_back(std::move(h));
    }
    PushSubstitutions(stack, seg);
  }
  return hits;
}

std::vector<std::string> Programs(std::string_view command) {
  std::vector<std::string> programs;
  auto add = [&](std::string p) {
    if (std::find(programs.begin(), programs.end(), p) == programs.end()) programs.push_back(std::move(p));
  };
  std::vector<std::string> stack;
  PushSegments(stack, command);
  while (!stack.empty()) {
    std::string seg = std::move(stack.back());
    stack.pop_back();
    std::vector<std::string> tokens = detail::Tokens(seg);
    size_t first = 0;
    while (first < tokens.size() && tables::IsShellKeyword(text::Lower(tokens[first]))) ++first;
    if (first == tokens.size() || tables::IsSegmentOpener(text::Lower(tokens[first]))) continue;
    tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(first));
    std::vector<Word> words = detail::ProgramWords(tokens);
    if (words.empty()) continue;
    std::string name = detail::ProgramName(words[0].text);
    if (auto inner = detail::Wrapped(name, words)) {
      PushSegments(stack, *inner);
      continue;
    }
    if (name.empty() || name == "[" || name == "[[") continue;
    if (tables::IsSubcommandProgram(name)) {
      std::string sub = detail::Subcommand(name, words);
      if (!sub.empty()) name += " " + sub;
    }
    add(std::move(name));
    PushSubstitutions(stack, seg);
  }
  return programs;
}

}  // namespace permissions
