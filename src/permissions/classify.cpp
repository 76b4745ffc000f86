#include "permissions/classify.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include "base/strings.h"
#include "permissions/action.h"
#include "permissions/command_tables.h"
#include "permissions/command_words.h"

namespace permissions {
namespace {

using detail::Word;

bool AnyArgEqualFold(std::span<const Word> words, std::string_view want) {
  for (size_t i = 1; i < words.size(); ++i)
    if (base::EqualFold(words[i].text, want)) return true;
  return false;
}

bool IsPipInstall(std::string_view name, std::span<const Word> words) {
  if (name != "python" && name != "python3" && name != "py") return false;
  if (words.size() <= 3) return false;  // more than two arguments
  return words[1].text == "-m" && base::HasPrefix(base::Lower(words[2].text), "pip") &&
         base::EqualFold(words[3].text, "install");
}

// The hits beyond "run" of one program and its arguments.
std::vector<Hit> Special(const std::string& name, std::span<const Word> words) {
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
      if (!sub.empty() && base::EqualFold(verb, sub)) {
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

// Deeper than this (shells in shells, substitutions, env -S in env -S) a
// command is no longer unpacked level by level; its text is scanned flat
// instead.
constexpr int kMaxNesting = 32;
// Each level of nesting reads its text again, so unpacking costs depth
// times length. The characters unpacked are bounded by this many times the
// command's length, plus an allowance that lets any command of ordinary
// length unpack to the full depth; what is left past the bound is scanned
// flat, which reads each character once.
constexpr size_t kUnpackPerChar = 4;
constexpr size_t kUnpackAllowance = 16384;
// How many following words a flat scan hands to each possible program.
constexpr size_t kFlatWindow = 16;

struct Pending {
  std::string text;
  int depth;
};

// Pushes the segments of `command` so that they pop in order of appearance.
void PushSegments(std::vector<Pending>& stack, std::string_view command, int depth) {
  std::vector<std::string> segs = detail::Segments(command);
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) stack.push_back({std::move(*it), depth});
}

// Commands substituted into a segment run too; they are read right after it.
void PushSubstitutions(std::vector<Pending>& stack, std::string_view seg, int depth) {
  std::vector<std::string> inner = detail::Substitutions(seg);
  for (auto it = inner.rbegin(); it != inner.rend(); ++it) PushSegments(stack, *it, depth);
}

// Every word of a too deeply nested text is taken as a possible program
// with the words after it as its arguments, so nothing it might run is
// missed (at the price of finding things that would not run). The words
// are made once and handed out as windows onto them.
template <class OnProgram>
void ScanFlat(std::string_view text, OnProgram on_program) {
  std::string cleaned(text);
  for (char& c : cleaned)
    if (std::string_view("'\"`$()<>;|&{}").find(c) != std::string_view::npos) c = ' ';
  std::vector<Word> words;
  // The words joined by single blanks; a window's text is a slice of it.
  std::string joined;
  std::vector<size_t> starts;
  for (auto& token : base::Fields(cleaned)) {
    if (!words.empty()) joined += ' ';
    starts.push_back(joined.size());
    joined += token;
    words.push_back(Word{token, std::move(token)});
  }
  const std::span<const Word> all(words);
  for (size_t i = 0; i < words.size(); ++i) {
    const size_t last = std::min(words.size() - 1, i + kFlatWindow);
    const std::string_view part =
        std::string_view(joined).substr(starts[i], starts[last] + words[last].text.size() - starts[i]);
    on_program(part, detail::ProgramName(words[i].text), all.subspan(i, last - i + 1), /*first=*/i == 0);
  }
}

// Walks every simple command of a command line, shells and substitutions
// unpacked, with an explicit stack so that no nesting exhausts the call
// stack. on_program(segment, name, words, certain) is called for each
// program; `certain` is false for the guesses of a flat scan other than
// its first word.
template <class OnProgram>
detail::ReadCost Walk(std::string_view command, bool skip_keywords, OnProgram on_program) {
  detail::ReadCost cost;
  const size_t budget = kUnpackPerChar * command.size() + kUnpackAllowance;
  std::vector<Pending> stack;
  PushSegments(stack, command, 0);
  auto flat = [&](const Pending& item) {
    cost.flat += item.text.size();
    ScanFlat(item.text, on_program);
  };
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    if (item.depth > kMaxNesting || cost.unpacked + item.text.size() > budget) {
      flat(item);
      continue;
    }
    cost.unpacked += item.text.size();
    std::vector<std::string> tokens = detail::Tokens(item.text);
    if (skip_keywords) {
      size_t first = 0;
      while (first < tokens.size() && tables::IsShellKeyword(base::Lower(tokens[first]))) ++first;
      if (first == tokens.size() || tables::IsSegmentOpener(base::Lower(tokens[first]))) continue;
      tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(first));
    }
    bool too_deep = false;
    std::vector<Word> words = detail::ProgramWords(tokens, &too_deep);
    if (too_deep) {
      flat(item);
      continue;
    }
    if (!words.empty()) {
      std::string name = detail::ProgramName(words[0].text);
      if (auto inner = detail::Wrapped(name, words)) {
        PushSegments(stack, *inner, item.depth + 1);
        continue;
      }
      on_program(std::string_view(item.text), name, std::span<const Word>(words), true);
    }
    PushSubstitutions(stack, item.text, item.depth + 1);
  }
  return cost;
}

}  // namespace

std::vector<Hit> ClassifyCommand(std::string_view command) {
  std::vector<Hit> hits;
  Walk(command, false, [&](std::string_view seg, const std::string& name, std::span<const Word> words, bool certain) {
    if (certain) hits.push_back({std::string(kRun), name, std::string(seg)});
    for (auto& h : Special(name, words)) {
      h.part = std::string(seg);
      hits.push_back(std::move(h));
    }
  });
  return hits;
}

std::vector<std::string> Programs(std::string_view command) {
  std::vector<std::string> programs;
  std::unordered_set<std::string> listed;
  Walk(command, true, [&](std::string_view, std::string name, std::span<const Word> words, bool certain) {
    if (name.empty() || name == "[" || name == "[[") return;
    if (!certain && Special(name, words).empty()) return;
    if (tables::IsSubcommandProgram(name)) {
      std::string sub = detail::Subcommand(name, words);
      if (!sub.empty()) name += " " + sub;
    }
    if (listed.insert(name).second) programs.push_back(std::move(name));
  });
  return programs;
}

namespace detail {

ReadCost CostOfReading(std::string_view command) {
  return Walk(command, false, [](std::string_view, const std::string&, std::span<const Word>, bool) {});
}

}  // namespace detail

}  // namespace permissions
