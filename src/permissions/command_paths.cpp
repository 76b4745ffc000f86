#include "permissions/command_paths.h"

#include <algorithm>
#include <cctype>
#include <optional>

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
      {"unzip", Operands::kNone, "xP", {}, "d", {}},
      {"zip", Operands::kFirst, "xibtn", {}, "", {}},
      {"sort", Operands::kNone, "kStT",
       {"--key", "--field-separator", "--buffer-size", "--temporary-directory", "--parallel", "--files0-from",
        "--compress-program", "--random-source", "--batch-size"},
       "o", {"--output"}},
      {"ssh-keygen", Operands::kNone, "abCDEFGIJjKMmNnOPrSstVwYZz", {}, "f", {}},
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

// Whether a long option is a shortening of one of the names, as getopt
// takes them («--out» for «--output»).
bool AbbreviatesOne(const std::vector<std::string_view>& names, std::string_view option) {
  constexpr size_t kShortest = 5;  // "--" and three letters
  if (option.size() < kShortest) return false;
  for (auto n : names)
    if (base::HasPrefix(n, option)) return true;
  return false;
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
  Collector(std::string_view segment, Variables& vars, const WorkingFolder& folder, std::vector<PathUse>& out)
      : segment_(ShortPart(segment)), vars_(vars), folder_(folder), out_(out) {}

  // A path word as written: each word it may expand to is a use.
  void Add(std::string_view raw, bool write, bool recursive = false) {
    for (const auto& expanded : Expansions(raw, vars_)) AddOne(expanded, raw, write, recursive);
  }

  // What a program may read in an argument besides the word itself: the
  // value glued to an option («-o~/x», «-xvf/a/b»), after "=" («if=/a»,
  // «--file=/a», «f=@/a») and after "@" (curl's «@/a», «k@/a»).
  void AddReadsWithin(std::string_view raw, bool recursive) {
    if (raw.empty()) return;
    if (raw.front() != '-') Add(raw, false, recursive);
    else if (auto glued = GluedValue(raw)) Add(*glued, false);
    for (char sep : {'=', '@'}) {
      const size_t at = raw.find(sep);
      if (at == std::string_view::npos || at + 1 >= raw.size()) continue;
      std::string_view value = raw.substr(at + 1);
      while (!value.empty() && (value.front() == '@' || value.front() == '<')) value.remove_prefix(1);
      Add(value, false);
    }
    // A folder before ":" (docker -v ~:/h, a search path) is handed on whole.
    const size_t colon = raw.find(':');
    if (raw.front() != '-' && colon != std::string_view::npos && colon > 0) Add(raw.substr(0, colon), false, recursive);
  }

 private:
  // The value glued to a short option: from the first character after the
  // option letters that cannot be one («-o~/x» -> «~/x»).
  static std::optional<std::string_view> GluedValue(std::string_view raw) {
    if (raw.size() < 3 || raw[0] != '-' || raw[1] == '-') return std::nullopt;
    size_t k = 1;
    while (k < raw.size() && std::isalnum(static_cast<unsigned char>(raw[k]))) ++k;
    if (k == 1 || k >= raw.size() || std::string_view("/~$.\"'").find(raw[k]) == std::string_view::npos)
      return std::nullopt;
    return raw.substr(k);
  }

  void AddOne(std::string_view raw, std::string_view written, bool write, bool recursive) {
    PathWord w = ReadPathWord(raw);
    if (w.text.empty() || HarmlessTarget(w.text)) return;
    if (w.text.find(kAssignedUnknown) != std::string::npos) {
      out_.push_back({PosixUnquote(written), write, true, false, recursive, segment_});
      return;
    }
    // Another user's home («~root/.ssh») may be any folder.
    if (w.text.front() == '~' && w.text.size() > 1 && w.text[1] != '/') {
      w.text = "/*";
      w.unknown = false;
      w.glob = true;
    }
    const bool anchored = w.text.front() == '/' || w.text == "~" || base::HasPrefix(w.text, "~/");
    if (!anchored) {
      if (folder_.unknown) w.unknown = true;
      else if (!folder_.path.empty()) w.text = folder_.path + "/" + w.text;
    }
    if (w.unknown && !write) {
      // A read built from an expansion cannot be told apart from any other
      // word, unless it lies below a fixed folder: then it may be anything
      // there, as a pattern would be («~/$X/id_rsa»).
      const size_t at = w.text.find_first_of("$`");
      if (!anchored || at == std::string::npos || at == 0) return;
      w.text = w.text.substr(0, at) + "*";
      w.unknown = false;
      w.glob = true;
    }
    out_.push_back({std::move(w.text), write, w.unknown, w.glob, recursive, segment_});
  }

  std::string segment_;
  Variables& vars_;
  const WorkingFolder& folder_;
  std::vector<PathUse>& out_;
};

// Whether one of the flags is given: a long one («--recursive»,
// «--directories=recurse») or a letter in a cluster of short ones («-rn»).
bool FlagGiven(std::span<const Word> args, std::string_view letters, const std::vector<std::string_view>& longs) {
  for (const auto& a : args) {
    const std::string& t = a.text;
    if (t == "--") break;
    if (base::HasPrefix(t, "--")) {
      if (ListedName(longs, t) || ListedName(longs, t.substr(0, t.find('=')))) return true;
    } else if (t.size() > 1 && t[0] == '-') {
      for (char c : std::string_view(t).substr(1))
        if (letters.find(c) != std::string_view::npos) return true;
    }
  }
  return false;
}

// Whether the program walks into the folders it is given, where a
// blocked folder may lie: it reads, lists or copies what is below them.
bool WalksFolders(const std::string& name, std::span<const Word> args) {
  // ln and the container runners hand a folder on whole: a link to it, a
  // volume mounted from it.
  static const std::vector<std::string_view> kAlways = {"find", "du", "rg", "ag", "ack", "tree", "7z", "7za", "7zr",
                                                        "fd", "fdfind", "locate", "ln", "docker", "podman", "cpio"};
  if (ListedName(kAlways, name)) return true;
  if (name == "cp") return FlagGiven(args, "rRa", {"--recursive", "--archive"});
  if (name == "rsync") return FlagGiven(args, "ra", {"--recursive", "--archive"});
  if (name == "scp") return FlagGiven(args, "r", {});
  if (name == "zip") return FlagGiven(args, "rR", {"--recurse-paths", "--recurse-patterns"});
  if (name == "grep" || name == "egrep" || name == "fgrep")
    return FlagGiven(args, "rR", {"--recursive", "--dereference-recursive", "--directories=recurse"});
  if (name == "ls") return FlagGiven(args, "R", {"--recursive"});
  if (name == "chmod" || name == "chown" || name == "chgrp" || name == "setfacl")
    return FlagGiven(args, "R", {"--recursive"});
  return false;
}

// Options that name a file a program writes, for programs the tables do
// not know: «-o out», «-oout», «--output=out» (gcc, go build, pandoc,
// git archive, docker save ...).
const std::vector<std::string_view> kOutputOptions = {
    "--output", "--out", "--outfile", "--out-file", "--output-file", "--output-dir", "--outdir", "--out-dir",
    "--output-document", "--log-file", "--logfile", "--target-directory", "-out", "-output"};
// Programs whose -o is no file they write (ls -o lists, find -o is "or",
// ssh -o sets an option).
const std::vector<std::string_view> kOtherDashO = {"ls", "grep", "egrep", "fgrep", "rg", "ps", "find", "ssh", "scp",
                                                  "sftp", "mount", "ip", "pgrep", "pkill", "lsof", "netstat",
                                                  "ss", "top", "git", "jq", "xargs", "cut", "nc", "ncat", "wc"};

void AddOutputOptionUses(const std::string& name, std::span<const Word> args, Collector& c) {
  const bool dash_o = !ListedName(kOtherDashO, name);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i].text;
    const std::string& raw = args[i].raw;
    if (arg == "--") break;
    const size_t eq = arg.find('=');
    const std::string option = arg.substr(0, eq);
    if (ListedName(kOutputOptions, option)) {
      if (eq != std::string::npos) c.Add(std::string_view(raw).substr(raw.find('=') + 1), true);
      else if (i + 1 < args.size()) c.Add(args[++i].raw, true);
    } else if (dash_o && arg == "-o" && i + 1 < args.size()) {
      c.Add(args[++i].raw, true);
    } else if (dash_o && base::HasPrefix(arg, "-o") && arg.size() > 2 && arg[2] != '-') {
      c.Add(std::string_view(raw).substr(raw.find('o') + 1), true);
    }
  }
}

// tar: the archive (-f) is written when one is made and read otherwise;
// the folder of -C is where an extraction writes, and where the names
// to archive lie when one is made; those names are read down their
// folders.
void AddTarUses(std::span<const Word> args, Collector& c) {
  constexpr std::string_view kValues = "fbTXgKCNVLIF";
  static const std::vector<std::string_view> kLongValues = {
      "--file", "--directory", "--exclude", "--files-from", "--exclude-from", "--listed-incremental",
      "--starting-file", "--newer", "--label", "--tape-length", "--use-compress-program", "--info-script",
      "--new-volume-script", "--to-command", "--checkpoint-action", "--rsh-command", "--transform", "--xform",
      "--owner", "--group", "--mode", "--mtime", "--format", "--blocking-factor", "--record-size"};
  std::vector<std::pair<char, std::string>> values;  // option letter (or '-' for names) and value
  std::string mode;
  auto take = [&](char letter, const std::string& value) { values.emplace_back(letter, value); };
  size_t i = 0;
  // The old form: a first word of letters without a dash, whose values
  // follow in order.
  if (!args.empty() && !args[0].text.empty() && args[0].text[0] != '-') {
    const std::string cluster = args[0].text;
    i = 1;
    for (char l : cluster) {
      mode += l;
      if (kValues.find(l) != std::string_view::npos && i < args.size()) take(l, args[i++].raw);
    }
  }
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i].text;
    const std::string& raw = args[i].raw;
    if (arg == "--") {
      for (size_t k = i + 1; k < args.size(); ++k) take('-', args[k].raw);
      break;
    }
    if (base::HasPrefix(arg, "--")) {
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      if (name == "--create" || name == "--append" || name == "--update" || name == "--catenate" ||
          name == "--concatenate")
        mode += 'c';
      if (name == "--extract" || name == "--get") mode += 'x';
      const char letter = name == "--file" ? 'f' : name == "--directory" ? 'C' : '?';
      if (eq != std::string::npos) take(letter, raw.substr(raw.find('=') + 1));
      else if (ListedName(kLongValues, name) && i + 1 < args.size()) take(letter, args[++i].raw);
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      for (size_t k = 1; k < arg.size(); ++k) {
        const char l = arg[k];
        mode += l;
        if (kValues.find(l) == std::string_view::npos) continue;
        if (k + 1 < arg.size()) take(l, raw.substr(raw.find(l, 1) + 1));
        else if (i + 1 < args.size()) take(l, args[++i].raw);
        break;
      }
      continue;
    }
    take('-', raw);
  }
  const bool creates = mode.find_first_of("cruA") != std::string::npos;
  const bool extracts = !creates && mode.find('x') != std::string::npos;
  std::string folder;  // the latest -C
  for (const auto& [letter, value] : values) {
    if (letter == 'f') {
      c.Add(value, creates);
    } else if (letter == 'C') {
      folder = value;
      // An extraction may write anywhere below its folder.
      if (extracts) c.Add(value, true, true);
    } else if (letter == 'T' || letter == 'X') {
      c.Add(value, false);
    } else if (letter == '-' && creates) {
      PathWord w = ReadPathWord(value);
      const bool anchored = !w.text.empty() && (w.text.front() == '/' || w.text.front() == '~');
      c.Add(anchored || folder.empty() ? value : folder + "/" + value, false, true);
    }
  }
}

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
      const bool written = ListedName(w.long_written, name) || AbbreviatesOne(w.long_written, name);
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
                 const std::vector<Redirection>& redirections, Variables& vars, WorkingFolder& folder,
                 std::vector<PathUse>& out) {
  Collector c(segment, vars, folder, out);
  for (const auto& r : redirections) {
    if (r.op == "<<" || r.op == "<<<" || r.op == ">&" || r.op == "<&") continue;
    if (IsDescriptorTarget(r.target)) continue;
    if (base::HasPrefix(r.target, "<(") || base::HasPrefix(r.target, ">(")) continue;  // read as a command
    c.Add(r.target, r.op != "<");
    if (r.op == "<>") c.Add(r.target, false);
  }
  if (words.empty()) return;
  const std::span<const Word> args = words.subspan(1);
  if (name == "tar") AddTarUses(args, c);
  else if (const Writer* w = FindWriter(name)) AddWriterUses(*w, args, c);
  else AddOutputOptionUses(name, args, c);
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
  if (!tables::NamesWithoutReading(name) && name != "tar") {
    const bool walks = WalksFolders(name, args);
    for (const auto& a : args) c.AddReadsWithin(a.raw, walks);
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

void AddLoopListUses(std::string_view segment, std::span<const std::string> list, Variables& vars,
                     const WorkingFolder& folder, std::vector<PathUse>& out) {
  Collector c(segment, vars, folder, out);
  for (const auto& word : list) c.Add(word, false);
}

}  // namespace permissions::detail
