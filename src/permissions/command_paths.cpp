#include "permissions/command_paths.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "permissions/command_tables.h"

namespace permissions::detail {
namespace {

// How a writer's arguments are read: which options take a value, which of
// those values it writes to, and which of its operands it writes.
enum class Operands {
  kNone,        // only the written options count
  kAll,         // every operand is written (tee, touch, rm, mv)
  kLast,        // the destination, when there are two operands or more
  kFirst,       // the archive it makes (zip)
  kAfterFirst,  // all but the mode or owner (chmod, chown), unless --reference
  kInPlace,     // sed: the files after the script, only with -i
};

struct Writer {
  std::string_view name;
  Operands operands;
  std::string_view short_with_value;            // options that take a value
  std::vector<std::string_view> long_with_value;
  std::string_view short_written;               // options whose value is a written path
  std::vector<std::string_view> long_written;
};

const std::vector<Writer>& Writers() {
  static const std::vector<Writer> writers = {
      {"cp", Operands::kLast, "S", {"--suffix"}, "t", {"--target-directory"}},
      {"mv", Operands::kAll, "S", {"--suffix"}, "t", {"--target-directory"}},
      {"install", Operands::kLast, "gmoS", {"--group", "--mode", "--owner", "--suffix"}, "t", {"--target-directory"}},
      {"ln", Operands::kLast, "S", {"--suffix"}, "t", {"--target-directory"}},
      {"rsync", Operands::kLast, "efTB", {"--rsh", "--filter", "--exclude", "--include", "--temp-dir"}, "", {}},
      {"scp", Operands::kLast, "cFiJlloPS", {}, "", {}},
      {"tee", Operands::kAll, "", {}, "", {}},
      {"touch", Operands::kAll, "dtr", {"--date", "--reference"}, "", {}},
      {"mkdir", Operands::kAll, "m", {"--mode", "--context"}, "", {}},
      {"truncate", Operands::kAll, "sr", {"--size", "--reference"}, "", {}},
      {"rm", Operands::kAll, "", {}, "", {}},
      {"rmdir", Operands::kAll, "", {}, "", {}},
      {"unlink", Operands::kAll, "", {}, "", {}},
      {"shred", Operands::kAll, "ns", {"--iterations", "--size", "--random-source"}, "", {}},
      {"chmod", Operands::kAfterFirst, "", {"--reference"}, "", {}},
      {"chown", Operands::kAfterFirst, "", {"--reference", "--from"}, "", {}},
      {"chgrp", Operands::kAfterFirst, "", {"--reference"}, "", {}},
      {"sed", Operands::kInPlace, "efl", {"--expression", "--file", "--line-length"}, "", {}},
      {"curl", Operands::kNone, "AbcdDEeFHKmortTuUwxXyYz",
       {"--data", "--header", "--user", "--user-agent", "--request", "--url", "--form", "--config", "--cookie",
        "--max-time", "--connect-timeout", "--retry", "--proxy", "--referer", "--data-raw", "--data-binary"},
       "oDc", {"--output", "--output-dir", "--dump-header", "--cookie-jar", "--trace", "--trace-ascii", "--stderr",
               "--etag-save", "--libcurl"}},
      {"wget", Operands::kNone, "eOoaPtTUwQ", {"--tries", "--timeout", "--user-agent", "--header", "--execute"},
       "OoaP", {"--output-document", "--output-file", "--append-output", "--directory-prefix"}},
      {"tar", Operands::kNone, "fbTXgK", {"--file", "--exclude", "--files-from", "--exclude-from"}, "C",
       {"--directory"}},
      {"unzip", Operands::kNone, "xP", {}, "d", {}},
      {"zip", Operands::kFirst, "xibtn", {}, "", {}},
  };
  return writers;
}

const Writer* FindWriter(std::string_view name) {
  for (const auto& w : Writers())
    if (w.name == name) return &w;
  return nullptr;
}

bool ListedName(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Targets that are no file a command writes or reads here.
bool HarmlessTarget(std::string_view text) {
  if (tables::IsHarmlessRedirect(base::Lower(text))) return true;
  return text == "/dev/tty" || text == "/dev/zero" || text == "/dev/random" || text == "/dev/urandom" ||
         base::HasPrefix(text, "/dev/fd/");
}

// A descriptor (2>&1 is read as «2> 1») or "-" (standard output).
bool IsDescriptorTarget(std::string_view text) {
  if (text == "-") return true;
  if (text.empty()) return false;
  for (char c : text)
    if ((c < '0' || c > '9') && c != '-') return false;
  return true;
}

// The segment as a decision shows it: white space collapsed and cut well
// past what a description keeps (160 characters), so that a long segment
// with many paths is not copied once for each of them.
std::string ShortPart(std::string_view segment) {
  constexpr size_t kKept = 200;
  std::string collapsed = base::CollapseSpace(segment.substr(0, 4 * kKept));
  return base::Utf8Length(collapsed) > kKept ? base::Utf8Prefix(collapsed, kKept) : collapsed;
}

class Collector {
 public:
  Collector(std::string_view segment, const WorkingFolder& folder, std::vector<PathUse>& out)
      : segment_(ShortPart(segment)), folder_(folder), out_(out) {}

  void Add(std::string_view raw, bool write) {
    PathWord w = ReadPathWord(raw);
    if (w.text.empty() || HarmlessTarget(w.text)) return;
    const bool anchored = w.text.front() == '/' || w.text == "~" || base::HasPrefix(w.text, "~/");
    if (!anchored) {
      if (folder_.unknown) w.unknown = true;
      else if (!folder_.path.empty()) w.text = folder_.path + "/" + w.text;
    }
    // A read built from an expansion cannot be told apart from any other
    // word: only the writes of such paths are asked about.
    if (w.unknown && !write) return;
    out_.push_back({std::move(w.text), write, w.unknown, w.glob, segment_});
  }

 private:
  std::string segment_;
  const WorkingFolder& folder_;
  std::vector<PathUse>& out_;
};

// The operands of a writer, and the values of its written options.
void AddWriterUses(const Writer& w, std::span<const Word> args, Collector& c) {
  std::vector<std::string_view> operands;
  bool reference = false;
  bool in_place = false;
  bool script_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i].text;
    const std::string& raw = args[i].raw;
    if (arg == "--") {
      for (size_t k = i + 1; k < args.size(); ++k) operands.push_back(args[k].raw);
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      operands.push_back(raw);
      continue;
    }
    if (base::HasPrefix(arg, "--")) {
      size_t eq = arg.find('=');
      std::string name = arg.substr(0, eq);
      if (name == "--reference") reference = true;
      if (name == "--in-place") in_place = true;
      if (name == "--expression" || name == "--file") script_given = true;
      const bool written = ListedName(w.long_written, name);
      if (eq != std::string::npos) {
        if (written) c.Add(std::string_view(raw).substr(raw.find('=') + 1), true);
      } else if (written || ListedName(w.long_with_value, name)) {
        if (i + 1 < args.size()) {
          if (written) c.Add(args[i + 1].raw, true);
          ++i;
        }
      }
      continue;
    }
    for (size_t k = 1; k < arg.size(); ++k) {
      char o = arg[k];
      if (w.name == "sed" && o == 'i') {
        in_place = true;
        break;  // -i takes its suffix glued (-i.bak)
      }
      const bool written = w.short_written.find(o) != std::string_view::npos;
      if (written || w.short_with_value.find(o) != std::string_view::npos) {
        if (o == 'e' || o == 'f') script_given = true;
        if (k + 1 < arg.size()) {
          if (written) c.Add(std::string_view(arg).substr(k + 1), true);
        } else if (i + 1 < args.size()) {
          if (written) c.Add(args[i + 1].raw, true);
          ++i;
        }
        break;
      }
    }
  }
  auto add_all = [&](size_t from) {
    for (size_t k = from; k < operands.size(); ++k) c.Add(operands[k], true);
  };
  switch (w.operands) {
    case Operands::kNone: break;
    case Operands::kAll: add_all(0); break;
    case Operands::kLast: {
      if (operands.size() < 2) break;
      std::string_view dest = operands.back();
      // A remote destination (host:path) is no file here.
      size_t colon = dest.find(':'), slash = dest.find('/');
      if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) break;
      c.Add(dest, true);
      break;
    }
    case Operands::kFirst:
      if (!operands.empty()) c.Add(operands.front(), true);
      break;
    case Operands::kAfterFirst: add_all(reference ? 0 : 1); break;
    case Operands::kInPlace:
      if (in_place) add_all(script_given ? 0 : 1);
      break;
  }
}

}  // namespace

PathWord ReadPathWord(std::string_view raw_in) {
  std::string raw(raw_in);
  // The parentheses of a subshell or substitution around the word.
  while (!raw.empty() && raw.front() == '(') raw.erase(0, 1);
  while (!raw.empty() && raw.back() == ')' && raw.find('(') == std::string::npos) raw.pop_back();
  // $HOME, quoted or not, is the home folder ("~" here).
  for (std::string_view home : {"${HOME}", "$HOME", "\"${HOME}", "\"$HOME"}) {
    const size_t n = home.size();
    if (base::HasPrefix(raw, home) && (raw.size() == n || raw[n] == '/' || raw[n] == '"')) {
      raw = (home.front() == '"' ? "\"~" : "~") + raw.substr(n);
      break;
    }
  }
  PathWord w;
  char quote = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '\\') {
      ++i;
    } else if (c == '$' || c == '`') {
      w.unknown = true;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '*' || c == '?' || c == '[') {
      w.glob = true;
    }
  }
  if (!raw.empty() && raw.front() == '~' && raw.size() > 1 && raw[1] != '/') w.unknown = true;  // ~user
  w.text = PosixUnquote(raw);
  return w;
}

void AddPathUses(std::string_view segment, const std::string& name, std::span<const Word> words,
                 const std::vector<Redirection>& redirections, WorkingFolder& folder, std::vector<PathUse>& out) {
  Collector c(segment, folder, out);
  for (const auto& r : redirections) {
    if (r.op == "<<" || r.op == "<<<" || r.op == ">&" || r.op == "<&") continue;
    if (IsDescriptorTarget(r.target)) continue;
    c.Add(r.target, r.op != "<");
    if (r.op == "<>") c.Add(r.target, false);
  }
  if (words.empty()) return;
  const std::span<const Word> args = words.subspan(1);
  if (const Writer* w = FindWriter(name)) AddWriterUses(*w, args, c);
  // A link made to a place the reader cannot know may lead anywhere later
  // commands follow it.
  if (name == "ln") {
    for (const auto& a : args)
      if (a.raw.front() != '-' && ReadPathWord(a.raw).unknown) c.Add(a.raw, true);
  }
  if (name == "dd") {
    for (const auto& a : args)
      if (base::HasPrefix(a.text, "of=")) c.Add(std::string_view(a.raw).substr(a.raw.find('=') + 1), true);
  }
  if (!tables::NamesWithoutReading(name)) {
    for (const auto& a : args) {
      const std::string& raw = a.raw;
      if (raw.empty()) continue;
      if (raw.front() != '-') c.Add(raw, false);
      // The value of --file=path or if=path.
      size_t eq = raw.find('=');
      if (eq != std::string::npos && eq + 1 < raw.size()) c.Add(std::string_view(raw).substr(eq + 1), false);
    }
  }
  if ((name == "cd" || name == "pushd") && args.size() <= 2) {
    std::string_view target = args.empty() ? std::string_view("~") : std::string_view(args.back().raw);
    if (target == "-" || (!args.empty() && args.back().text.front() == '-' && args.size() == 1)) return;
    PathWord w = ReadPathWord(target);
    if (w.unknown || w.glob) {
      folder = {"", true};
    } else if (w.text.front() == '/' || w.text == "~" || base::HasPrefix(w.text, "~/")) {
      folder = {w.text, false};
    } else if (!folder.unknown) {
      folder.path = folder.path.empty() ? w.text : folder.path + "/" + w.text;
    }
  }
}

void AddLoopListUses(std::string_view segment, std::span<const std::string> list, const WorkingFolder& folder,
                     std::vector<PathUse>& out) {
  Collector c(segment, folder, out);
  for (const auto& word : list) c.Add(word, false);
}

}  // namespace permissions::detail
