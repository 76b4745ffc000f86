/*
 * Reads a shell command line into the pieces a permission check inspects. Segments drops comments
 * and here-document bodies, though it keeps the substitutions of expanded bodies, turns >& and &>
 * into plain redirections and splits the rest into simple commands. Tokens splits a segment into
 * words with their quotes kept, and TakeRedirections pulls the redirections out of them.
 * ProgramWords skips assignments and the wrapper programs found in the tables to reach the real
 * program, and it reports through WrapperNote when a wrapper runs a text or a shell instead.
 * Wrapped extracts the command a shell is told to run, and Substitutions lists the bodies of $(…),
 * backticks and process substitutions. When a quote is left open, splitting falls back to cutting
 * at every separator or blank.
 */
#include "permissions/command_words.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "permissions/command_tables.h"

namespace permissions::detail {

std::string PosixUnquote(std::string_view s) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out += c;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
        ++i;  // a line continuation
      } else if (c == '\\' && i + 1 < s.size() && std::string_view("$`\"\\").find(s[i + 1]) != std::string_view::npos) {
        out += s[++i];
      } else {
        out += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < s.size()) {
      // Backslash-newline vanishes; any other escaped character is kept without its backslash.
      if (s[++i] != '\n') out += s[i];  // a line continuation is removed
    } else {
      out += c;
    }
  }
  return out;
}

// Needs a name that does not start with a digit, then an optional [subscript], an optional '+' and
// then '='. For «a[1]=v», i stops at 1, the subscript moves it to 4, and word[4] is '='.
// «PATH+=:/x» passes through the '+' branch.
bool IsVariableAssignment(std::string_view word) {
  size_t i = 0;
  auto name_char = [](char c, bool first) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9');
  };
  while (i < word.size() && name_char(word[i], i == 0)) ++i;
  // A digit, '$', '{' or an empty word first means there is no name, so the word is not an
  // assignment.
  if (i == 0) return false;
  if (i < word.size() && word[i] == '[') {
    size_t close = word.find(']', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
  }
  if (i < word.size() && word[i] == '+') ++i;
  return i < word.size() && word[i] == '=';
}

namespace {

using tables::OptionStyle;
using tables::ParamKind;
using tables::ShellKind;
using tables::Wrapper;

// Characters stripped from both ends of a word to give its text, so «$(rm» reads as rm.
constexpr std::string_view kWordTrim = "\"'()$`";
// env -S "env -S …" is followed this many times in one segment.
constexpr int kMaxSplices = 8;

// ">&" and "&>" are redirections, not command separators.
std::string NeutraliseRedirectAmpersands(std::string_view s) {
  // Each two-character operator is replaced by two characters, so «2>&1» becomes «2> 1» and «&>f»
  // becomes « >f». The splitters then no longer see '&' as a separator. This runs over the whole
  // text, quoted parts included.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    std::string_view two = s.substr(i, 2);
    if (two == ">&") {
      out += "> ";
      i += 2;
    } else if (two == "&>") {
      out += " >";
      i += 2;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The fallback for text with an open quote: quotes are ignored, && || ; | & and CR become line
// breaks, and >| stays whole. «a && b|c» gives a, b and c. Existing newlines split too, and blank
// pieces are dropped.
std::vector<std::string> SplitAtEverySeparator(std::string_view s) {
  std::string lines;
  lines.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    std::string_view two = s.substr(i, 2);
    if (two == "&&" || two == "||") {
      lines += '\n';
      i += 2;
    } else if (two == ">|") {
      lines += two;
      i += 2;
    } else if (s[i] == ';' || s[i] == '|' || s[i] == '&' || s[i] == '\r') {
      lines += '\n';
      ++i;
    } else {
      lines += s[i++];
    }
  }
  std::vector<std::string> out;
  size_t start = 0;
  // The test is <= so the piece after the last break is read; start passes size() only after that
  // piece.
  while (start <= lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    std::string_view piece = base::TrimSpace(std::string_view(lines).substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// text is the trimmed form used to match names, and raw keeps quotes for unquoting and rejoining
// later.
Word MakeWord(std::string raw) {
  std::string trimmed(base::TrimChars(raw, kWordTrim));
  return Word{std::move(trimmed), std::move(raw)};
}

std::vector<Word> WordsOf(std::string_view segment) {
  std::vector<Word> words;
  for (auto& raw : Tokens(segment)) {
    Word w = MakeWord(std::move(raw));
    // Words that trim to nothing, such as «$(» or «''», are dropped.
    if (!w.text.empty()) words.push_back(std::move(w));
  }
  return words;
}

// timeout's duration: a number with an optional unit («10», «2.5s», «1m»).
bool IsDuration(std::string_view word) {
  // Removes at most one unit letter. The rest must be digits and dots with at least one digit, so
  // «s» alone fails.
  if (!word.empty() && std::string_view("smhd").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  bool digit = false;
  for (char c : word) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '.') return false;
  }
  return digit;
}


// Replaces words[at, at+count) by the words of `command` (env -S "rm x").
void Splice(std::vector<Word>& words, size_t at, size_t count, std::string_view command) {
  // The count is clamped to the vector's end. The new words come from re-tokenising the command;
  // the caller counts the splices.
  std::vector<Word> inner = WordsOf(command);
  words.erase(words.begin() + static_cast<std::ptrdiff_t>(at),
              words.begin() + static_cast<std::ptrdiff_t>(std::min(at + count, words.size())));
  words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), inner.begin(), inner.end());
}

bool Listed(const std::vector<std::string_view>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Skips getopt-style options of a wrapper from words[i]; returns the index
// of the first word that is not an option.
size_t SkipGetoptOptions(const Wrapper& w, std::vector<Word>& words, size_t i, int& splices) {
  // Stops once splices exceeds kMaxSplices; ProgramWords checks the counter after the return.
  while (i < words.size() && splices <= kMaxSplices) {
    const std::string arg = words[i].text;
    if (arg.empty() || arg[0] != '-') break;
    if (arg == "--") return i + 1;
    if (base::HasPrefix(arg, "--")) {
      size_t eq = arg.find('=');
      std::string name = arg.substr(0, eq);
      if (!w.split_long.empty() && name == w.split_long) {
        ++splices;
        if (eq != std::string::npos) {
          // The value after '=' replaces the option word, and the loop rereads index i. Spliced
          // options are then skipped in turn, and a spliced program word ends the loop.
          Splice(words, i, 1, std::string_view(arg).substr(eq + 1));
        } else if (i + 1 < words.size()) {
          std::string value = words[i + 1].text;
          Splice(words, i, 2, value);
        } else {
          // The splitting option is the last word, so it is stepped over without a splice.
          ++i;
        }
        continue;
      }
      // A listed long option written without '=' takes the next word as its value.
      i += (eq == std::string::npos && Listed(w.long_with_value, name)) ? 2 : 1;
      continue;
    }
    // A cluster of short options; the first one that takes a value ends it,
    // its value glued to it or in the next word.
    size_t step = 1;
    bool spliced = false;
    // For example, with 'u' among short_with_value, «-iu root» skips two words while «-uroot»
    // skips one, since the value is glued.
    for (size_t k = 1; k < arg.size(); ++k) {
      char c = arg[k];
      bool glued = k + 1 < arg.size();
      if (w.split_short != 0 && c == w.split_short) {
        ++splices;
        // Glued text after the splitting letter is the command; otherwise the next word's text is.
        // With neither, the loop breaks unspliced and moves on one word.
        if (glued) Splice(words, i, 1, std::string_view(arg).substr(k + 1));
        else if (i + 1 < words.size()) Splice(words, i, 2, std::string(words[i + 1].text));
        else break;
        spliced = true;
        break;
      }
      if (w.short_with_value.find(c) != std::string_view::npos) {
        if (!glued) step = 2;
        break;
      }
    }
    // After a splice, i stays put so the inserted words are read as options or the program.
    if (!spliced) i += step;
  }
  // A value option in the last word sets step 2, which overshoots; the clamp keeps the index
  // within bounds.
  return std::min(i, words.size());
}

// cmd's start: an optional quoted window title, then /switches.
size_t SkipStartOptions(const Wrapper& w, std::vector<Word>& words, size_t i) {
  static const std::vector<std::string_view> kSwitches = {
      "/min", "/max", "/wait", "/b", "/i", "/low", "/normal", "/high", "/realtime",
      "/abovenormal", "/belownormal", "/separate", "/shared"};
  // Only a first word written with a leading double quote counts as the window title.
  if (i < words.size() && !words[i].raw.empty() && words[i].raw[0] == '"') ++i;
  while (i < words.size()) {
    // Matching is case-insensitive. Words starting with '-', the wrapper's valued options (which
    // take one more word) and the known switches are skipped.
    std::string arg = base::Lower(words[i].text);
    if (!arg.empty() && arg[0] == '-') {
      ++i;
    } else if (Listed(w.long_with_value, arg)) {
      i += 2;
    } else if (Listed(kSwitches, arg)) {
      ++i;
    } else {
      break;
    }
  }
  return std::min(i, words.size());
}

const tables::Param* FindParam(const Wrapper& w, std::string_view name) {
  // An exact name wins. Otherwise the name must be a prefix of exactly one parameter: with "wait"
  // and "windowstyle", "w" matches nothing and "wa" finds wait. An empty name never matches by
  // prefix.
  const tables::Param* prefix_match = nullptr;
  int prefix_count = 0;
  for (const auto& p : w.params) {
    if (p.name == name) return &p;
    if (!name.empty() && base::HasPrefix(p.name, name)) {
      prefix_match = &p;
      ++prefix_count;
    }
  }
  return prefix_count == 1 ? prefix_match : nullptr;
}

// PowerShell's Start-Process: -Name value, -Name:value, -FilePath program.
size_t SkipPowerShellOptions(const Wrapper& w, std::vector<Word>& words, size_t i) {
  while (i < words.size()) {
    const std::string arg = words[i].text;
    if (arg.empty() || arg[0] != '-') break;
    std::string name = base::Lower(std::string_view(arg).substr(1));
    size_t colon = name.find(':');
    bool glued = colon != std::string::npos;
    if (glued) name.resize(colon);
    const tables::Param* p = FindParam(w, name);
    // Unknown parameters are treated as switches and take one word.
    if (p == nullptr || p->kind == ParamKind::kSwitch) {
      ++i;
    } else if (p->kind == ParamKind::kValue) {
      i += glued ? 1 : 2;
    } else {
      // The remaining kind names the program. Without a glued value the next word is the program,
      // so its index is returned.
      if (!glued) return i + 1;
      // colon counts from after the '-', so +2 passes both '-' and ':'. «-FilePath:notepad» gives
      // notepad, which replaces the option word at i.
      words[i] = MakeWord(arg.substr(colon + 2));
      return i;
    }
  }
  return std::min(i, words.size());
}

// The command line of a wrapper's text option (su -c 'text', flock
// --command=text), wherever it stands among the wrapper's words.
std::optional<std::string> TextOption(const Wrapper& w, const std::vector<Word>& words, size_t from) {
  // Scans every word from `from` until "--", so a flag after the program also counts. The value is
  // unquoted once from its raw form, and the "=" form is taken only for flags starting with "--".
  if (w.text_flags.empty()) return std::nullopt;
  for (size_t k = from; k < words.size(); ++k) {
    const std::string& arg = words[k].text;
    if (arg == "--") break;
    for (auto flag : w.text_flags) {
      if (arg == flag && k + 1 < words.size()) return PosixUnquote(words[k + 1].raw);
      if (base::HasPrefix(arg, std::string(flag) + "=") && base::HasPrefix(flag, "--")) {
        const std::string& raw = words[k].raw;
        return PosixUnquote(std::string_view(raw).substr(raw.find('=') + 1));
      }
    }
  }
  return std::nullopt;
}

// Whether the wrapper's options words[from, to) include one that hands the
// rest to a shell (sudo -s, sudo -i, --shell, --login).
bool ShellOptionGiven(const Wrapper& w, const std::vector<Word>& words, size_t from, size_t to) {
  // Long --shell or --login counts anywhere. In a short cluster the letters are read up to the
  // first one that takes a value, since the rest is that value: with 'u' valued, «-us» does not
  // count.
  if (w.text_shell_letters.empty()) return false;
  for (size_t k = from; k < to && k < words.size(); ++k) {
    const std::string& arg = words[k].text;
    if (arg == "--shell" || arg == "--login") return true;
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') continue;
    for (char c : arg.substr(1)) {
      if (w.short_with_value.find(c) != std::string_view::npos) break;
      if (w.text_shell_letters.find(c) != std::string_view::npos) return true;
    }
  }
  return false;
}

size_t SkipWrapperOptions(const Wrapper& w, std::vector<Word>& words, size_t i, int& splices) {
  switch (w.style) {
    case OptionStyle::kGetopt: return SkipGetoptOptions(w, words, i, splices);
    case OptionStyle::kCmdStart: return SkipStartOptions(w, words, i);
    case OptionStyle::kPowerShell: return SkipPowerShellOptions(w, words, i);
  }
  // Reached only for a style outside the three cases.
  return i;
}

// The size test keeps a lone quote character from counting as enclosed.
bool Enclosed(std::string_view s, char quote) { return s.size() >= 2 && s.front() == quote && s.back() == quote; }

// -EncodedCommand carries base64 of UTF-16LE text.
std::optional<std::string> DecodePowerShellCommand(std::string_view b64) {
  // Bad base64 or an odd byte count gives nullopt, and the caller then uses the text as written.
  auto bytes = base::Base64Decode(b64);
  if (!bytes.ok() || bytes->size() % 2 != 0) return std::nullopt;
  const std::string& b = *bytes;
  std::string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    // Each pair of bytes is a little-endian UTF-16 unit.
    char32_t unit = static_cast<unsigned char>(b[i]) | (static_cast<char32_t>(static_cast<unsigned char>(b[i + 1])) << 8);
    // A high surrogate joins a following low one. For example 0xD83D then 0xDE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. The i + 3 test makes sure the second unit is there.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < b.size()) {
      char32_t low = static_cast<unsigned char>(b[i + 2]) | (static_cast<char32_t>(static_cast<unsigned char>(b[i + 3])) << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        base::AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate left unpaired becomes U+FFFD.
    if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
    base::AppendUtf8(out, unit);
  }
  return out;
}

// Joins raw words with single spaces, so the spacing of the input is not kept.
std::string JoinRaw(const std::vector<Word>& words, size_t from) {
  std::string out;
  for (size_t k = from; k < words.size(); ++k) {
    if (k > from) out += ' ';
    out += words[k].raw;
  }
  // Leftovers of $( ... ) and backticks around the whole remainder.
  return std::string(base::TrimChars(out, "()$` \t"));
}

bool IsPosixCommandFlag(std::string_view arg) {
  std::string lower = base::Lower(arg);
  // The first check is case-insensitive, so -C also counts.
  if (lower == "-c" || lower == "-lc" || lower == "-ic" || lower == "--command") return true;
  // A cluster of short options with c among them: -ec, -xc, -euxc.
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  // Only letters are allowed in the cluster, and the 'c' must be lowercase: «-euxc» counts, «-eC»
  // and «--norc» do not.
  for (char c : arg.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return arg.find('c') != std::string_view::npos;
}

bool IsCmdCommandFlag(std::string_view arg) {
  std::string lower = base::Lower(arg);
  // Compared case-insensitively, so /C and /K count too.
  return lower == "/c" || lower == "/k" || lower == "/r";
}

enum class PwshFlag { kNone, kCommand, kEncoded };

PwshFlag PowerShellFlag(std::string_view arg) {
  std::string lower = base::Lower(arg);
  if (lower.size() < 2 || lower[0] != '-') return PwshFlag::kNone;
  std::string name = lower.substr(1);
  // PowerShell accepts any unambiguous prefix of a parameter name.
  if (name == "c" || (name.size() >= 3 && base::HasPrefix("command", name))) return PwshFlag::kCommand;
  // Any prefix of encodedcommand, down to «-e», is read as -EncodedCommand, and so is «-ec».
  if (base::HasPrefix("encodedcommand", name) || name == "ec") return PwshFlag::kEncoded;
  return PwshFlag::kNone;
}

std::string InnerPosix(const std::vector<Word>& words, size_t from) {
  // The first word is the command string; the shell takes later words as
  // $0, $1 ..., kept here so nothing that might run is lost.
  std::string first(base::TrimChars(words[from].raw, "()$`"));
  std::string inner = PosixUnquote(first);
  std::string rest = from + 1 < words.size() ? JoinRaw(words, from + 1) : "";
  if (!rest.empty()) inner += " " + rest;
  return inner;
}

std::string InnerCmd(const std::vector<Word>& words, size_t from) {
  // cmd strips one pair of quotes around the whole command («/s /c "…"»).
  std::string inner = JoinRaw(words, from);
  // For example cmd /s /c "del a" gives «del a».
  if (Enclosed(inner, '"')) inner = inner.substr(1, inner.size() - 2);
  return inner;
}

std::string InnerPowerShell(const std::vector<Word>& words, size_t from, PwshFlag flag) {
  if (flag == PwshFlag::kEncoded) {
    // Only the word right after the flag is decoded.
    if (auto decoded = DecodePowerShellCommand(words[from].text)) return *decoded;
  }
  std::string inner = JoinRaw(words, from);
  // Quotes are stripped only when the whole remainder is one token in matching quotes.
  if (Tokens(inner).size() == 1 && (Enclosed(inner, '"') || Enclosed(inner, '\''))) inner = inner.substr(1, inner.size() - 2);
  return inner;
}

}  // namespace

// Appends to out without clearing it. A backslash outside single quotes carries the next
// character, and newline, CR, &, ; and | outside quotes end a piece. Pieces are trimmed, and empty
// ones dropped.
bool SplitOutsideQuotes(std::string_view text, std::vector<std::string>& out) {
  std::string buf;
  char quote = 0;
  bool escape = false;
  auto flush = [&] {
    std::string_view t = base::TrimSpace(buf);
    if (!t.empty()) out.emplace_back(t);
    buf.clear();
  };
  for (char c : text) {
    if (escape) {
      escape = false;
      buf += c;
    } else if (c == '\\' && quote != '\'') {
      buf += c;
      escape = true;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
      buf += c;
    } else if (c == '|' && !buf.empty() && buf.back() == '>') {
      buf += c;  // >| is a redirection, not a pipe
    } else if (c == '\n' || c == '\r' || c == '&' || c == ';' || c == '|') {
      flush();
    } else {
      if (c == '\'' || c == '"') quote = c;
      buf += c;
    }
  }
  // On an open quote the earlier pieces stay in out; Segments then ignores out and splits again.
  if (quote != 0) return false;
  flush();
  return true;
}


// '#' starts a comment only at a word start outside quotes, and the comment is dropped up to the
// newline, which is kept. A here-document opener stays in the text, while its body is dropped. For
// example «cat <<EOF\n$(rm x)\nEOF» keeps «rm x» on a line of its own; with <<'EOF' nothing of the
// body is kept.
std::string WithoutCommentsAndBodies(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char quote = 0;
  bool escape = false;
  bool word_start = true;
  // The here-documents opened on the current line.
  struct Body {
    std::string delimiter;
    bool tabs;      // <<-: the lines may be indented with tabs
    bool expanded;  // the delimiter is unquoted
  };
  std::vector<Body> pending;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (escape) {
      escape = false;
      out += c;
      ++i;
      word_start = false;
      continue;
    }
    if (c == '\\' && quote != '\'') {
      escape = true;
      out += c;
      ++i;
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
      ++i;
      continue;
    }
    if (c == '#' && word_start) {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    // Excludes «<<<» at i and, through the previous-character test, its tail at i+1.
    if (c == '<' && s.substr(i, 2) == "<<" && s.substr(i, 3) != "<<<" && (i == 0 || s[i - 1] != '<')) {
      size_t j = i + 2;
      bool tabs = j < s.size() && s[j] == '-';
      if (tabs) ++j;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      size_t k = j;
      char q = 0;
      // The delimiter word runs to an unquoted blank or operator character.
      while (k < s.size() && (q != 0 || std::string_view(" \t\n;&|<>()").find(s[k]) == std::string_view::npos)) {
        if (q == 0 && (s[k] == '\'' || s[k] == '"')) q = s[k];
        else if (q != 0 && s[k] == q) q = 0;
        ++k;
      }
      const std::string_view written = s.substr(j, k - j);
      std::string delimiter = PosixUnquote(written);
      // With the delimiter unquoted the body is expanded: its
      // substitutions run.
      const bool expanded = written.find_first_of("'\"\\") == std::string_view::npos;
      // An empty delimiter queues no body, so nothing after it is skipped.
      if (!delimiter.empty()) pending.push_back({std::move(delimiter), tabs, expanded});
      out.append(s.substr(i, k - i));
      i = k;
      word_start = false;
      continue;
    }
    if (c == '\n') {
      out += c;
      ++i;
      word_start = true;
      // The bodies follow the line that opened them, one after the other.
      // The commands an expanded body substitutes are kept, one line each.
      std::string substituted;
      for (const auto& body : pending) {
        const size_t start = i;
        size_t body_end = s.size();
        while (i < s.size()) {
          size_t end = s.find('\n', i);
          if (end == std::string_view::npos) end = s.size();
          std::string_view line = s.substr(i, end - i);
          // With <<- the leading tabs are ignored, and a trailing CR never stops a delimiter from
          // matching.
          if (body.tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (line == body.delimiter) {
            body_end = i;
            i = std::min(end + 1, s.size());
            break;
          }
          i = std::min(end + 1, s.size());
        }
        if (body.expanded)
          for (auto& sub : Substitutions(s.substr(start, std::min(body_end, i) - start))) substituted += sub + "\n";
      }
      // Each substituted command goes on its own line after the opening line, so Segments reads it
      // as a separate command.
      out += substituted;
      pending.clear();
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    // A word starts after a blank or one of ; & | ( ), so «a#b» keeps its '#'.
    word_start = base::IsSpace(c) || std::string_view(";&|()").find(c) != std::string_view::npos;
    out += c;
    ++i;
  }
  return out;
}

namespace {

// Calls visit(i) for each character of t outside quotes and escapes, in
// order, until it returns true; the index it stopped at, or npos.
template <typename Visit>
size_t FindUnquoted(std::string_view t, Visit visit) {
  // In double quotes a backslash skips the next character; in single quotes nothing escapes. Only
  // characters outside quotes and escapes reach visit.
  char quote = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      else if (c == '\\' && quote == '"') ++i;
    } else if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (visit(i)) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Where the first "<" or ">" outside quotes stands in a token, or npos.
size_t UnquotedAngle(std::string_view t) {
  return FindUnquoted(t, [t](size_t i) { return t[i] == '<' || t[i] == '>'; });
}

// Whether the text in front of an operator names the descriptor it
// redirects (2>, {fd}<, &>) rather than being a word of its own.
bool IsDescriptor(std::string_view front) {
  // Accepts "&", a {name} of at least one character, or digits only. «2>err» drops the 2, while
  // «a>b» keeps a as a word.
  if (front == "&") return true;
  if (front.size() > 2 && front.front() == '{' && front.back() == '}') return true;
  if (front.empty()) return false;
  for (char c : front)
    if (c < '0' || c > '9') return false;
  return true;
}

// How many parentheses outside quotes are left open in a text.
int ParenDepth(std::string_view t) {
  // The depth can go negative when more parentheses close than open.
  int depth = 0;
  FindUnquoted(t, [t, &depth](size_t i) {
    if (t[i] == '(') ++depth;
    else if (t[i] == ')') --depth;
    return false;
  });
  return depth;
}

}  // namespace

std::vector<Redirection> TakeRedirections(std::vector<std::string>& tokens) {
  // Longer operators come first so that «<<<» is not read as «<<» nor «>>» as «>».
  static constexpr std::string_view kOps[] = {"<<<", "<<-", "<<", "<>", ">>", ">|", ">&", "<&", ">", "<"};
  std::vector<Redirection> out;
  std::vector<std::string> kept;
  // For example [cat, 2>, err, <in] keeps [cat] and yields {">", err} and {"<", in}.
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string_view t = tokens[i];
    size_t at = UnquotedAngle(t);
    // <( and >( are process substitutions, read as commands elsewhere.
    if (at == std::string_view::npos || t.substr(at + 1, 1) == "(") {
      kept.emplace_back(t);
      continue;
    }
    std::string_view front = t.substr(0, at);
    if (!front.empty() && !IsDescriptor(front)) kept.emplace_back(front);
    std::string_view op;
    for (auto candidate : kOps) {
      if (t.substr(at, candidate.size()) == candidate) {
        op = candidate;
        break;
      }
    }
    std::string target(t.substr(at + op.size()));
    // <<- is reported as <<, since only the body's indentation differs.
    if (op == "<<-") op = "<<";
    // A detached operator takes the next token as its target; at the end of the tokens the target
    // stays empty.
    if (target.empty() && i + 1 < tokens.size()) target = tokens[++i];
    // A process substitution as the target («bash < <(echo …)») runs to
    // its closing parenthesis, over as many words as it takes.
    if (base::HasPrefix(target, "<(") || base::HasPrefix(target, ">(")) {
      while (ParenDepth(target) > 0 && i + 1 < tokens.size()) target += " " + tokens[++i];
    }
    out.push_back({std::string(op), std::move(target)});
  }
  // The caller's tokens are replaced by the command words alone.
  tokens = std::move(kept);
  return out;
}

std::vector<std::string> Segments(std::string_view command) {
  // The order matters: bodies and comments go first, and the & of >& and &> is removed before any
  // split at &.
  std::string neutral = NeutraliseRedirectAmpersands(WithoutCommentsAndBodies(command));
  std::vector<std::string> out;
  if (SplitOutsideQuotes(neutral, out)) return out;
  return SplitAtEverySeparator(neutral);
}

// Quotes and backslashes stay in the tokens: «echo "a b" c» gives echo, "a b" and c.
std::vector<std::string> Tokens(std::string_view segment) {
  std::vector<std::string> tokens;
  std::string cur;
  bool in_token = false;
  char quote = 0;
  bool escape = false;
  for (char c : segment) {
    if (escape) {
      escape = false;
      cur += c;
    } else if (c == '\\' && quote != '\'') {
      cur += c;
      escape = true;
      in_token = true;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
      cur += c;
    } else if (base::IsSpace(c)) {
      if (in_token) tokens.push_back(std::move(cur));
      cur.clear();
      in_token = false;
    } else {
      if (c == '\'' || c == '"') quote = c;
      cur += c;
      in_token = true;
    }
  }
  // An open quote discards the quote-aware split and returns base::Fields of the whole segment.
  if (quote != 0) return base::Fields(segment);
  if (in_token) tokens.push_back(std::move(cur));
  return tokens;
}

std::vector<Word> ProgramWords(const std::vector<std::string>& tokens, bool* too_deep) {
  return ProgramWords(tokens, too_deep, nullptr);
}

// Each pass reads one word: assignments are skipped, and a wrapper moves i past its options to the
// word it runs, which may be another wrapper, as in sudo env X=1 nice rm. A wrapper that runs a
// text or a shell ends with no words, and only note tells why.
std::vector<Word> ProgramWords(const std::vector<std::string>& tokens, bool* too_deep, WrapperNote* note) {
  std::vector<Word> words;
  for (const auto& raw : tokens) {
    Word w = MakeWord(raw);
    if (!w.text.empty()) words.push_back(std::move(w));
  }
  size_t i = 0;
  int splices = 0;
  while (i < words.size()) {
    std::string_view bare = words[i].raw;
    while (!bare.empty() && bare.front() == '(') bare.remove_prefix(1);  // a subshell's
    // Quoted, it is still one for env or sudo («env 'X=a b' cmd»).
    const std::string unquoted = PosixUnquote(bare);
    if (IsVariableAssignment(unquoted)) {
      // «X='a b'» is already an assignment as written and is kept so; «'X=a b'» is only one once
      // unquoted, and is stored as «X=a b».
      if (note) note->assignments.push_back(IsVariableAssignment(bare) ? std::string(bare) : unquoted);
      ++i;
      continue;
    }
    // A wrapper given as a path («/usr/bin/sudo») is still that wrapper.
    const Wrapper* w = tables::FindWrapper(ProgramName(words[i].text));
    if (w == nullptr) break;
    if (auto text = TextOption(*w, words, i + 1)) {
      if (note) note->text = std::move(*text);
      // A text option means the wrapper runs that text rather than the words after it.
      return {};
    }
    if (w->text_only) {
      if (note) note->shell_on_input = true;
      return {};
    }
    if (note && w->name == "xargs") note->fed_arguments = true;
    size_t next = SkipWrapperOptions(*w, words, i + 1, splices);
    if (splices > kMaxSplices) {
      if (too_deep) *too_deep = true;
      return {};
    }
    if (w->leading_duration) {
      // Without a duration it is not the timeout that runs a program
      // (Windows' «timeout /t 5» only waits): the word is the program.
      if (next >= words.size() || !IsDuration(words[next].text)) break;
      ++next;
    }
    next = std::min(words.size(), next + static_cast<size_t>(w->leading_positionals));
    // A bare_shell wrapper with nothing left to run starts a shell that reads its input.
    if (next >= words.size() && w->bare_shell) {
      if (note) note->shell_on_input = true;
      return {};
    }
    if (next < words.size() && (w->runs_text || ShellOptionGiven(*w, words, i + 1, next))) {
      // The words are one command line for a shell: «watch 'rm -rf x'»,
      // «sudo -s 'a && b'», «parallel 'rm {}' ::: a b».
      std::string text;
      // Words from ":::" on are argument lists, not command text.
      for (size_t k = next; k < words.size() && words[k].text != ":::"; ++k) {
        if (!text.empty()) text += ' ';
        text += PosixUnquote(words[k].raw);
      }
      if (note) note->text = std::move(text);
      return {};
    }
    i = next;
  }
  // Everything before i was an assignment, a wrapper or one of its options, so the first word left
  // is the program.
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
  return words;
}

// Backslashes become slashes, a drive letter is removed, trailing slashes go and "/" stays "/".
// For example «/usr/bin/» gives bin. Each listed suffix is removed in table order.
std::string ProgramName(std::string_view word) {
  std::string path(word);
  for (char& c : path)
    if (c == '\\') c = '/';
  // A drive prefix is not part of the name («C:git.exe»).
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    path.erase(0, 2);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string name = (slash == std::string::npos || path == "/") ? path : path.substr(slash + 1);
  name = base::Lower(name);
  for (auto suffix : tables::ExecutableSuffixes()) {
    if (name.size() >= suffix.size() && std::string_view(name).substr(name.size() - suffix.size()) == suffix)
      name.resize(name.size() - suffix.size());
  }
  return name;
}

std::optional<std::string> Wrapped(std::string_view name, const std::vector<Word>& words) {
  auto shell = tables::FindShell(name);
  if (!shell) return std::nullopt;
  // Scans every word after the name, and a flag needs a word after it: in bash -x -c 'ls', "-x"
  // has no c and "-c" gives ls. A flag as the last word gives nothing.
  for (size_t k = 1; k + 1 < words.size(); ++k) {
    const std::string& arg = words[k].text;
    switch (*shell) {
      case ShellKind::kPosix:
        if (IsPosixCommandFlag(arg)) return InnerPosix(words, k + 1);
        break;
      case ShellKind::kCmd:
        if (IsCmdCommandFlag(arg)) return InnerCmd(words, k + 1);
        break;
      case ShellKind::kPowerShell:
        if (PwshFlag flag = PowerShellFlag(arg); flag != PwshFlag::kNone) return InnerPowerShell(words, k + 1, flag);
        break;
    }
  }
  return std::nullopt;
}

std::vector<std::string> Substitutions(std::string_view s) {
  std::vector<std::string> out;
  // The end of a $( ... ) that opens before `from`: the matching ")" outside
  // quotes, or the end of the text when it is not closed.
  auto closing = [&](size_t from) {
    // from is the index after "$(", so depth starts at 1. In $((1+2)) the second '(' raises it to
    // 2 and the closing pair brings it back to 0.
    int depth = 1;
    char quote = 0;
    for (size_t i = from; i < s.size(); ++i) {
      char c = s[i];
      if (c == '\\' && quote != '\'') {
        ++i;
      } else if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return i;
      }
    }
    return s.size();
  };
  bool in_double = false;
  // For example «echo $(date) `id` '$(no)'» gives date and id. A nested substitution stays inside
  // the outer text.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'' && !in_double) {
      size_t end = s.find('\'', i + 1);
      // An unclosed single quote ends the scan.
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '"') {
      in_double = !in_double;
    } else if (c == '`') {
      size_t end = s.find('`', i + 1);
      // An unclosed backtick runs to the end.
      if (end == std::string_view::npos) end = s.size();
      out.emplace_back(s.substr(i + 1, end - i - 1));
      i = end;
    } else if ((c == '$' || c == '<' || c == '>') && i + 1 < s.size() && s[i + 1] == '(') {
      // $(( … )) is arithmetic, so it is skipped whole and not listed.
      bool arithmetic = c == '$' && i + 2 < s.size() && s[i + 2] == '(';
      size_t end = closing(i + 2);
      if (!arithmetic) out.emplace_back(s.substr(i + 2, end - i - 2));
      i = end;
    }
  }
  return out;
}

// Returns the first word that is not an option, lowercased. For pacman the first option starting
// with -S is returned instead, lowercased.
std::string Subcommand(std::string_view name, std::span<const Word> words) {
  for (size_t i = 1; i < words.size(); ++i) {
    std::string arg = base::Lower(words[i].text);
    if (name == "pacman" && base::HasPrefix(arg, "-s")) return arg;
    if (arg.empty() || arg[0] != '-') return arg;
    // The lowercasing makes git's -C and -c both skip their value: git -C repo status gives
    // status.
    if (name == "git" && (arg == "-c" || arg == "--git-dir" || arg == "--work-tree")) ++i;
  }
  return "";
}

}  // namespace permissions::detail
