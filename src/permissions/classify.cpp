#include "permissions/classify.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <unordered_set>

#include "base/strings.h"
#include "permissions/action.h"
#include "permissions/command_tables.h"
#include "permissions/command_paths.h"
#include "permissions/command_texts.h"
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

// A long option as a program that takes unique shortenings reads it (git's
// and GNU tar's parsers, zip's): the name itself, or a start of it of at
// least «--» and one letter («git reset --h» is --hard, «tar --rem» is
// --remove-files). A start that fits two options is refused by the program
// itself, so reading it as this one asks at worst about a command that
// would fail.
bool LongOption(std::string_view arg, std::string_view name) {
  arg = arg.substr(0, arg.find('='));
  return arg.size() > 2 && base::HasPrefix(arg, "--") && base::HasPrefix(name, arg);
}

// A cluster of short options («-qf», «-Dr») that holds one of the letters.
bool ShortOption(std::string_view arg, std::string_view letters) {
  return arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find_first_of(letters, 1) != std::string_view::npos;
}

// rsync's delete options by every name its parser takes; it takes no
// shortening of a long option.
bool RsyncDeletes(std::string_view arg) {
  static constexpr std::string_view kNames[] = {
      "--del",          "--delete",          "--delete-before",       "--delete-during",
      "--delete-delay", "--delete-after",    "--delete-excluded",     "--delete-missing-args",
      "--remove-source-files", "--remove-sent-files",
  };
  return std::find(std::begin(kNames), std::end(kNames), arg) != std::end(kNames);
}

// Programs outside the delete table that destroy files or work all the
// same: the key of their delete hit, or empty.
std::string DestructiveKey(const std::string& name, const std::string& sub, std::span<const Word> words) {
  auto any = [&](auto pred) {
    for (size_t i = 1; i < words.size(); ++i)
      if (pred(words[i].text)) return true;
    return false;
  };
  if (name == "git") {
    if (sub == "rm") return "git rm";
    if (sub == "reset" && any([](const std::string& a) {
          return LongOption(a, "--hard") || LongOption(a, "--merge") || LongOption(a, "--keep");
        }))
      return "git reset --hard";
    // -f alone or in a cluster (-qf) throws away local changes.
    auto forced = [](const std::string& a) { return ShortOption(a, "f") || LongOption(a, "--force"); };
    if (sub == "checkout" && any([&](const std::string& a) { return a == "--" || a == "." || forced(a); }))
      return "git checkout --";
    if (sub == "restore") return "git restore";
    if (sub == "switch" && any([&](const std::string& a) { return forced(a) || LongOption(a, "--discard-changes"); }))
      return "git switch --discard-changes";
    if (sub == "worktree" && any([](const std::string& a) { return a == "remove"; }) && any(forced))
      return "git worktree remove --force";
    if (sub == "stash" && any([](const std::string& a) { return a == "drop" || a == "clear"; })) return "git stash drop";
    // -D is --delete --force; a branch deleted may hold the only copy of
    // its commits.
    if (sub == "branch" && any([](const std::string& a) { return ShortOption(a, "dD") || LongOption(a, "--delete"); }))
      return "git branch --delete";
    if (sub == "tag" && any([](const std::string& a) { return ShortOption(a, "d") || LongOption(a, "--delete"); }))
      return "git tag --delete";
    if (sub == "push" && any([](const std::string& a) { return ShortOption(a, "d") || LongOption(a, "--delete"); }))
      return "git push --delete";
    return "";
  }
  if (name == "rsync" && any([](const std::string& a) { return RsyncDeletes(a); })) return "rsync --delete";
  // Both remove the files they put into the archive.
  if (name == "tar" && any([](const std::string& a) { return LongOption(a, "--remove-files"); }))
    return "tar --remove-files";
  if (name == "zip" && any([](const std::string& a) { return ShortOption(a, "m") || LongOption(a, "--move"); }))
    return "zip --move";
  if (name == "mv" && words.size() > 2 && words.back().text == "/dev/null") return "mv";
  if (name == "truncate") return "truncate";
  if (name == "dd" && any([](const std::string& a) { return base::HasPrefix(a, "of="); })) return "dd";
  return "";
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
  } else if (auto key = DestructiveKey(name, sub, words); !key.empty()) {
    hits.push_back({std::string(kDelete), std::move(key), ""});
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

// One simple command as the walk found it.
struct Simple {
  std::string_view segment;
  std::string name;             // empty for a command of redirections only
  std::span<const Word> words;  // the program first
  bool certain = true;          // false for the guesses of a flat scan
  const std::vector<detail::Redirection>* redirections = nullptr;
  std::span<const std::string> loop_list;  // the words of for/select ... in
  std::string unsure;                      // what the reader could not follow
};

// The program word without a subshell's parentheses around it.
std::string_view BareProgramWord(std::string_view raw) {
  while (!raw.empty() && raw.front() == '(') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == ')') raw.remove_suffix(1);
  return raw;
}

// A program word the shell builds rather than takes as written: from an
// expansion, a substitution, a brace expansion or a pattern.
bool BuiltProgramWord(std::string_view raw) {
  raw = BareProgramWord(raw);
  if (raw == "[" || raw == "[[") return false;
  return raw.find_first_of("$`{}*?[]") != std::string_view::npos;
}

// Quotes and escapes in a program word are read the way the shell reads
// them («r''m», «'r'm», «r\m» are rm). A Windows path («C:\Tools\git.exe»,
// as PowerShell and cmd write it) keeps its backslashes.
void UnquoteProgramWord(Word& w) {
  std::string_view raw = BareProgramWord(w.raw);
  const bool drive = raw.size() > 2 && raw[1] == ':' && raw[2] == '\\' &&
                     ((raw[0] >= 'A' && raw[0] <= 'Z') || (raw[0] >= 'a' && raw[0] <= 'z'));
  const bool quoted = raw.find_first_of("'\"") != std::string_view::npos;
  if (quoted || (!drive && raw.find('\\') != std::string_view::npos)) w.text = detail::PosixUnquote(raw);
}

bool IsFunctionHead(std::string_view token) {
  size_t paren = token.find("()");
  if (paren == std::string_view::npos || paren == 0) return false;
  for (char c : token.substr(0, paren))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':')) return false;
  return true;
}

// Drops what only shapes the command (keywords, a function's head) from the
// front of a segment's tokens, so the command inside is read. Returns what
// the reader does not unpack, or empty.
std::string DropCompoundHead(std::vector<std::string>& tokens, std::vector<std::string>& loop_list) {
  size_t i = 0;
  while (i < tokens.size()) {
    const std::string lower = base::Lower(tokens[i]);
    if (tables::IsShellKeyword(lower)) {
      ++i;
    } else if (lower == "function") {
      // function name [()] [{]
      i += 2;
      if (i < tokens.size() && tokens[i] == "()") ++i;
      if (i < tokens.size() && tokens[i] == "{") ++i;
    } else if (IsFunctionHead(tokens[i])) {
      std::string rest = tokens[i].substr(tokens[i].find("()") + 2);
      if (!rest.empty() && rest.front() == '{') rest.erase(0, 1);
      if (rest.empty()) ++i;
      else tokens[i] = rest;
      if (i < tokens.size() && tokens[i] == "{") ++i;
    } else if (lower == "for" || lower == "select") {
      // The loop's list is read as paths; its body comes as segments.
      size_t in = i + 2;
      if (in < tokens.size() && base::Lower(tokens[in]) == "in")
        loop_list.assign(tokens.begin() + static_cast<std::ptrdiff_t>(in + 1), tokens.end());
      tokens.clear();
      return "";
    } else if (lower == "case" || lower == "coproc" || lower == "esac" || lower == ";;") {
      return "a " + lower + " command, which the permission check does not unpack";
    } else {
      break;
    }
  }
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(std::min(i, tokens.size())));
  return "";
}

bool ReadsInput(std::string_view arg) {
  return arg == "-" || arg == "/dev/stdin" || base::HasPrefix(arg, "/dev/fd/") || base::HasPrefix(arg, "/proc/self/fd/") ||
         base::HasPrefix(arg, "<(");
}

// What the reader cannot follow in a program and its words, or empty.
std::string UnreadableProgram(const std::string& name, std::span<const Word> words,
                              const std::vector<detail::Redirection>& redirections) {
  if (BuiltProgramWord(words[0].raw))
    return "its program word is built from an expansion (" + words[0].raw + ")";
  if (name == "eval") return "eval runs a text as a command";
  if (name == "alias") {
    for (size_t i = 1; i < words.size(); ++i)
      if (words[i].text.find('=') != std::string::npos) return "an alias gives a program another name";
  }
  if (name == "source" || name == ".") {
    if (words.size() < 2 || ReadsInput(words[1].raw)) return "it runs commands from its input";
  }
  if (name == "make") {
    for (size_t i = 1; i < words.size(); ++i)
      if (words[i].text == "-E" || base::HasPrefix(words[i].text, "--eval")) return "make runs rules given as text";
  }
  if (auto shell = tables::FindShell(name); shell && *shell == tables::ShellKind::kPosix) {
    // Without -c a shell runs a script file, or what its input holds.
    bool script = false;
    for (size_t i = 1; i < words.size() && !script; ++i) {
      const std::string& arg = words[i].text;
      if (arg == "-s" || (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find('s') != std::string::npos))
        return "a shell reads its commands from its input";
      if (ReadsInput(words[i].raw)) return "a shell reads its commands from its input";
      if (!arg.empty() && arg[0] != '-' && arg[0] != '+') script = true;
    }
    if (!script) return "a shell reads its commands from its input";
  }
  for (const auto& r : redirections)
    if ((r.op == "<<" || r.op == "<<<") && tables::FindShell(name)) return "a shell reads its commands from its input";
  return "";
}

// The commands find runs for each file it finds (-exec ... ; and the like).
std::vector<std::string> FindCommands(std::span<const Word> words) {
  std::vector<std::string> out;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string lower = base::Lower(words[i].text);
    if (lower != "-exec" && lower != "-execdir" && lower != "-ok" && lower != "-okdir") continue;
    std::string command;
    size_t k = i + 1;
    for (; k < words.size(); ++k) {
      const std::string& raw = words[k].raw;
      if (raw == ";" || raw == "\\;" || raw == "';'" || raw == "\";\"" || raw == "+") break;
      if (!command.empty()) command += ' ';
      command += raw;
    }
    if (!command.empty()) out.push_back(std::move(command));
    i = k;
  }
  return out;
}

// Walks every simple command of a command line, shells and substitutions
// unpacked, with an explicit stack so that no nesting exhausts the call
// stack; on_simple is called for each, in order of appearance.
template <class OnSimple>
detail::ReadCost Walk(std::string_view command, OnSimple on_simple) {
  detail::ReadCost cost;
  const size_t budget = kUnpackPerChar * command.size() + kUnpackAllowance;
  std::vector<Pending> stack;
  PushSegments(stack, command, 0);
  const std::vector<detail::Redirection> no_redirections;
  auto flat = [&](const Pending& item) {
    cost.flat += item.text.size();
    Simple s;
    s.segment = item.text;
    s.unsure = "it nests deeper than the permission check follows";
    on_simple(s);
    ScanFlat(item.text, [&](std::string_view part, const std::string& name, std::span<const Word> words, bool first) {
      Simple g;
      g.segment = part;
      g.name = name;
      g.words = words;
      g.certain = first;
      g.redirections = &no_redirections;
      on_simple(g);
    });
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
    std::vector<std::string> loop_list;
    Simple s;
    s.segment = item.text;
    s.redirections = &no_redirections;
    s.unsure = DropCompoundHead(tokens, loop_list);
    if (!s.unsure.empty() || !loop_list.empty()) {
      s.loop_list = loop_list;
      on_simple(s);
      PushSubstitutions(stack, item.text, item.depth + 1);
      continue;
    }
    const std::vector<detail::Redirection> redirections = detail::TakeRedirections(tokens);
    s.redirections = &redirections;
    bool too_deep = false;
    detail::WrapperNote note;
    std::vector<Word> words = detail::ProgramWords(tokens, &too_deep, &note);
    if (too_deep) {
      flat(item);
      continue;
    }
    // Programs named by variables (GIT_SSH_COMMAND='…' git fetch, env -S,
    // export) run too.
    detail::RunTexts assigned = detail::TextsOfAssignments(tokens);
    std::vector<std::string> only_spliced;
    for (auto& a : note.assignments)
      if (std::find(tokens.begin(), tokens.end(), a) == tokens.end()) only_spliced.push_back(std::move(a));
    detail::RunTexts spliced = detail::TextsOfAssignments(only_spliced);
    for (const auto* texts : {&assigned, &spliced})
      for (const auto& text : texts->commands) PushSegments(stack, text, item.depth + 1);
    std::string assigned_unsure = !assigned.unsure.empty() ? std::move(assigned.unsure) : std::move(spliced.unsure);
    if (note.shell_on_input) s.unsure = "it starts a shell that reads its commands from its input";
    if (note.text) PushSegments(stack, *note.text, item.depth + 1);
    if (!words.empty() && s.unsure.empty()) {
      UnquoteProgramWord(words[0]);
      std::string name = detail::ProgramName(words[0].text);
      if (note.fed_arguments && !tables::NamesWithoutReading(name))
        s.unsure = "xargs hands " + name + " arguments read from its input, which the permission check cannot see";
      if (auto inner = detail::Wrapped(name, words)) {
        on_simple(s);  // its redirections
        PushSegments(stack, *inner, item.depth + 1);
        continue;
      }
      if (s.unsure.empty()) s.unsure = UnreadableProgram(name, words, redirections);
      detail::RunTexts run = detail::TextsRunBy(name, words);
      for (const auto& text : run.commands) PushSegments(stack, text, item.depth + 1);
      if (s.unsure.empty()) s.unsure = std::move(run.unsure);
      if (name == "find") {
        auto found = FindCommands(words);
        for (auto it = found.rbegin(); it != found.rend(); ++it) PushSegments(stack, *it, item.depth + 1);
      }
      s.name = std::move(name);
      s.words = words;
    }
    if (s.unsure.empty()) s.unsure = std::move(assigned_unsure);
    on_simple(s);
    PushSubstitutions(stack, item.text, item.depth + 1);
  }
  return cost;
}

}  // namespace

namespace {

// The distinct programs, as Programs lists them, gathered during a walk.
class ProgramList {
 public:
  void Add(const Simple& s) {
    std::string name = s.name;
    if (name.empty() || name == "[" || name == "[[") return;
    if (!s.certain && Special(name, s.words).empty()) return;
    if (tables::IsSubcommandProgram(name)) {
      std::string sub = detail::Subcommand(name, s.words);
      if (!sub.empty()) name += " " + sub;
    }
    if (listed_.insert(name).second) programs_.push_back(std::move(name));
  }
  std::vector<std::string> Take() { return std::move(programs_); }

 private:
  std::vector<std::string> programs_;
  std::unordered_set<std::string> listed_;
};

// Whether the command may give a variable a value (an assignment, a loop,
// read): only then is it walked for them first.
bool MayAssign(std::string_view command) {
  if (command.find('=') != std::string_view::npos) return true;
  for (std::string_view word : {"for", "select", "read", "mapfile", "readarray"})
    if (command.find(word) != std::string_view::npos) return true;
  return false;
}

CommandReading Read(std::string_view command, bool with_paths) {
  CommandReading r;
  detail::WorkingFolder folder;
  ProgramList programs;
  // The variables the command gives values, wherever it gives them: a path
  // built from one is read as each value it may have.
  detail::Variables vars;
  vars.budget = kUnpackPerChar * command.size() + kUnpackAllowance;
  if (with_paths && MayAssign(command)) {
    Walk(command, [&](const Simple& s) {
      if (s.certain) detail::NoteAssignments(s.segment, vars);
    });
  }
  Walk(command, [&](const Simple& s) {
    if (with_paths) programs.Add(s);
    if (!s.unsure.empty()) r.hits.push_back({"", "", std::string(s.segment), s.unsure});
    if (with_paths && !s.loop_list.empty()) detail::AddLoopListUses(s.segment, s.loop_list, vars, folder, r.paths);
    if (with_paths && s.certain && s.redirections)
      detail::AddPathUses(s.segment, s.name, s.words, *s.redirections, vars, folder, r.paths);
    if (s.name.empty()) return;
    if (s.certain) r.hits.push_back({std::string(kRun), s.name, std::string(s.segment)});
    for (auto& h : Special(s.name, s.words)) {
      h.part = std::string(s.segment);
      r.hits.push_back(std::move(h));
    }
  });
  if (vars.exhausted)
    r.hits.push_back({"", "", std::string(command.substr(0, 200)),
                      "its words expand to more than the permission check follows"});
  r.programs = programs.Take();
  return r;
}

}  // namespace

CommandReading ReadCommand(std::string_view command) { return Read(command, true); }

std::vector<Hit> ClassifyCommand(std::string_view command) { return Read(command, false).hits; }

std::vector<std::string> Programs(std::string_view command) { return ReadCommand(command).programs; }

namespace detail {

ReadCost CostOfReading(std::string_view command) {
  return Walk(command, [](const Simple&) {});
}

}  // namespace detail

}  // namespace permissions
