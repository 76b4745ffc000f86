/*
 * Works out the words a shell word may expand to, given the values the command gives its
 * variables. NoteAssignments gathers those values from assignments, for/select lists, read-like
 * builtins and ${X:=v} into a Variables. Expansions then rewrites a word step by step with
 * ExpandOnce, each step replacing the first brace expansion or parameter by each of its possible
 * values, until none is left or a limit stops it. Values must be noted before words are expanded
 * for them to be used. vars.budget is shared across calls and shrinks by the characters produced,
 * and vars.exhausted records that a step was refused for lack of it.
 */
#include "permissions/command_expansions.h"

#include <cctype>
#include <optional>

#include "base/strings.h"
#include "permissions/command_tables.h"
#include "permissions/command_words.h"

namespace permissions::detail {

namespace {

// Expansions stops once this many finished words are gathered; words still queued are dropped.
constexpr size_t kMaxExpansions = 64;
// Each variable keeps at most this many values; later ones that NoteAssignments finds are ignored.
constexpr size_t kMaxValues = 32;
// A value the reader cannot work out: an expansion it leaves in place.
constexpr std::string_view kUnknownValue = "$(?)";


// A letter or underscore may start a name, and digits may only follow, so «$1» is not read as a
// variable.
bool NameChar(char c, bool first) {
  return c == '_' || std::isalpha(static_cast<unsigned char>(c)) || (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// Where the brace or parenthesis opened at `open` closes, or npos.
size_t Closing(std::string_view w, size_t open, char o, char c) {
  // depth counts nested openers from `open`, so in «{a{b}c}» the brace at 0 closes at 6, not 4; a
  // backslash skips the next character.
  int depth = 0;
  for (size_t i = open; i < w.size(); ++i) {
    if (w[i] == '\\') ++i;
    else if (w[i] == o) ++depth;
    else if (w[i] == c && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// The comma-separated parts of a brace expansion's inside, or nothing
// when it has no comma at its own level.
std::optional<std::vector<std::string>> BraceParts(std::string_view inside) {
  std::vector<std::string> parts;
  int depth = 0;
  size_t start = 0;
  // Parts split only at commas outside nested braces: «a,{b,c},d» gives «a», «{b,c}», «d», and the
  // inner braces are left for a later step.
  for (size_t i = 0; i < inside.size(); ++i) {
    const char ch = inside[i];
    if (ch == '\\') ++i;
    else if (ch == '{') ++depth;
    else if (ch == '}') --depth;
    else if (ch == ',' && depth == 0) {
      parts.emplace_back(inside.substr(start, i - start));
      start = i + 1;
    }
  }
  // Without a comma «{x}» is no brace expansion; the last part is added after this check, so «a,»
  // gives «a» and an empty part.
  if (parts.empty()) return std::nullopt;
  parts.emplace_back(inside.substr(start));
  return parts;
}

std::vector<std::string> ValuesOf(const Variables& vars, std::string_view name) {
  std::vector<std::string> out;
  if (auto it = vars.values.find(name); it != vars.values.end()) {
    for (const auto& v : it->second) {
      // Stored values keep their quotes and are unquoted before use.
      std::string value = PosixUnquote(v);
      // A value the command makes from a substitution or its input.
      if (value.find("$(") != std::string::npos || value.find('`') != std::string::npos) value = kAssignedUnknown;
      out.push_back(std::move(value));
    }
  }
  if (out.empty() && name == "PWD") out.push_back(".");  // the folder the command is in
  return out;
}

// One step of expansion: the first brace expansion or parameter the
// reader can put values in for, replaced by each of its values; nothing
// when the word has none.
std::optional<std::vector<std::string>> ExpandOnce(const std::string& w, const Variables& vars) {
  // quote holds the open quote: inside single quotes nothing expands, and inside double quotes a $
  // still does but a brace does not.
  char quote = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const char ch = w[i];
    if (quote == '\'') {
      if (ch == '\'') quote = 0;
      continue;
    }
    if (ch == '\\') {
      ++i;
      continue;
    }
    if (ch == '"') {
      quote = quote == '"' ? 0 : '"';
      continue;
    }
    if (ch == '\'' && quote == 0) {
      quote = '\'';
      continue;
    }
    // Builds one word per value, spliced over [from, to): «a{b,c}d» with from 1 and to 6 gives
    // «abd» and «acd».
    auto replaced = [&](size_t from, size_t to, const std::vector<std::string>& values) {
      std::vector<std::string> out;
      for (const auto& v : values) out.push_back(w.substr(0, from) + v + w.substr(to));
      return out;
    };
    // A brace not after $ is a brace expansion; a range such as «{1..9}» becomes the pattern «*»
    // rather than its members, and braces with neither a comma nor «..» stay as written.
    if (ch == '{' && quote == 0 && (i == 0 || w[i - 1] != '$')) {
      const size_t close = Closing(w, i, '{', '}');
      if (close == std::string::npos) continue;
      const std::string_view inside = std::string_view(w).substr(i + 1, close - i - 1);
      if (auto parts = BraceParts(inside)) return replaced(i, close + 1, *parts);
      if (inside.find("..") != std::string_view::npos) return replaced(i, close + 1, {"*"});
      continue;
    }
    if (ch != '$' || i + 1 >= w.size()) continue;
    if (w[i + 1] == '{') {
      const size_t close = Closing(w, i + 1, '{', '}');
      if (close == std::string::npos) continue;
      const std::string_view inside = std::string_view(w).substr(i + 2, close - i - 2);
      size_t n = 0;
      while (n < inside.size() && NameChar(inside[n], n == 0)) ++n;
      const std::string_view name = inside.substr(0, n), rest = inside.substr(n);
      // ${#x}, ${!x} and ${1} have no name this reader takes, so each becomes the unknown marker.
      if (name.empty()) return replaced(i, close + 1, {std::string(kUnknownValue)});
      std::vector<std::string> values = ValuesOf(vars, name);
      const bool home = name == "HOME";
      if (rest.empty()) {
        // A bare ${HOME} is left as written and the scan moves on past it.
        if (home) continue;
        if (values.empty()) values.push_back(std::string(kUnknownValue));
        return replaced(i, close + 1, values);
      }
      // op is one character, or two after a colon: «${x:-d}» gives «:-» with alternative «d»,
      // while «${x:1:2}» gives «:1», which falls to the unknown case below.
      const std::string_view op = base::HasPrefix(rest, ":") ? rest.substr(0, 2) : rest.substr(0, 1);
      const std::string alternative(rest.substr(op.size()));
      if (op == "-" || op == ":-" || op == "=" || op == ":=" || op == "+" || op == ":+") {
        // The value the variable has, or the one given here.
        if (values.empty()) values.push_back(home ? std::string("$HOME") : std::string(kUnknownValue));
        // Both the variable's values and the alternative are kept; a + form may also yield
        // nothing, so «${x:+y}» with x unset gives the unknown marker, «y» and an empty word.
        values.push_back(alternative);
        if (op.back() == '+') values.push_back("");
        return replaced(i, close + 1, values);
      }
      // ${x%…}, ${x/…/…}, ${x:1:2}: a value the reader does not work out.
      return replaced(i, close + 1, {std::string(kUnknownValue)});
    }
    // A bare $name is replaced only when its values are known; otherwise it stays and the scan
    // goes on, so «$x/a» remains as written.
    if (NameChar(w[i + 1], true)) {
      size_t end = i + 1;
      while (end < w.size() && NameChar(w[end], false)) ++end;
      std::vector<std::string> values = ValuesOf(vars, std::string_view(w).substr(i + 1, end - i - 1));
      if (!values.empty()) return replaced(i, end, values);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Expansions(std::string_view raw, Variables& vars) {
  // Without $ or { nothing can expand, so the word is returned alone and no budget is spent.
  if (raw.find_first_of("${") == std::string_view::npos) return {std::string(raw)};  // most words
  // kMaxDepth bounds how many steps stack on one word and kMaxSteps the ExpandOnce calls per word;
  // a word past either is taken as it stands.
  constexpr int kMaxDepth = 4;
  constexpr size_t kMaxSteps = 256;
  std::vector<std::string> done;
  std::vector<std::pair<std::string, int>> todo = {{std::string(raw), 0}};
  size_t steps = 0;
  while (!todo.empty() && done.size() < kMaxExpansions) {
    auto [word, depth] = std::move(todo.back());
    todo.pop_back();
    std::optional<std::vector<std::string>> next;
    if (depth < kMaxDepth && ++steps <= kMaxSteps) next = ExpandOnce(word, vars);
    size_t made = 0;
    if (next)
      for (const auto& n : *next) made += n.size();
    // A step whose words together exceed the remaining shared budget is not taken: the word stays
    // unexpanded and exhausted tells the caller a limit was hit.
    if (next && made > vars.budget) {
      vars.exhausted = true;
      next.reset();
    }
    if (!next) {
      done.push_back(std::move(word));
      continue;
    }
    // The budget shrinks by the characters made, so «{a,b}» costs 2 for «a» and «b».
    vars.budget -= made;
    // Pushed in reverse so the stack pops them, and they finish, in their written order.
    for (auto it = next->rbegin(); it != next->rend(); ++it) todo.emplace_back(std::move(*it), depth + 1);
  }
  return done;
}

void NoteAssignments(std::string_view segment, Variables& vars) {
  auto note = [&](std::string name, std::string value) {
    auto& values = vars.values[name];
    if (values.size() < kMaxValues) values.push_back(std::move(value));
  };
  std::vector<std::string> tokens = Tokens(segment);
  // Leading subshell parentheses are dropped so «(x=1» still reads as an assignment.
  for (auto& t : tokens)
    while (!t.empty() && t.front() == '(') t.erase(0, 1);
  // A for/select list gives the loop name each listed word up to «do»: «for f in a b» gives f the
  // values a and b.
  if (tokens.size() >= 3 && (base::Lower(tokens[0]) == "for" || base::Lower(tokens[0]) == "select") &&
      tokens[2] == "in") {
    for (size_t k = 3; k < tokens.size() && tokens[k] != "do"; ++k) note(tokens[1], tokens[k]);
    // The rest of a loop head is not read for assignments.
    return;
  }
  // read, mapfile and readarray give their names values from their input.
  size_t first = 0;  // after keywords («while read f»)
  while (first < tokens.size() && tables::IsShellKeyword(base::Lower(tokens[first]))) ++first;
  if (first < tokens.size() &&
      (tokens[first] == "read" || tokens[first] == "mapfile" || tokens[first] == "readarray")) {
    // Each following word that is no option and reads as an assignment once «=» is added gets the
    // unknown value, since its value comes from input.
    for (size_t k = first + 1; k < tokens.size(); ++k)
      if (!tokens[k].empty() && tokens[k][0] != '-' && IsVariableAssignment(tokens[k] + "=")) note(tokens[k], std::string(kUnknownValue));
  }
  // Every assignment in the segment counts, not only leading ones; «x+=v» notes x and «a[2]=v»
  // notes a, each with the text after the first «=».
  for (const auto& t : tokens) {
    if (!IsVariableAssignment(t)) continue;
    const size_t eq = t.find('=');
    std::string name = t.substr(0, eq);
    if (!name.empty() && name.back() == '+') name.pop_back();
    if (const size_t bracket = name.find('['); bracket != std::string::npos) name.resize(bracket);
    note(std::move(name), t.substr(eq + 1));
  }
  // ${X:=v} and ${X=v} give X the value v wherever they stand.
  for (size_t at = segment.find("${"); at != std::string_view::npos; at = segment.find("${", at + 2)) {
    size_t n = at + 2;
    while (n < segment.size() && NameChar(segment[n], n == at + 2)) ++n;
    const std::string_view rest = segment.substr(n);
    const size_t op = base::HasPrefix(rest, ":=") ? 2 : base::HasPrefix(rest, "=") ? 1 : 0;
    // No name, or an operator other than = or :=, assigns nothing.
    if (n == at + 2 || op == 0) continue;
    const size_t close = Closing(segment, at + 1, '{', '}');
    if (close == std::string_view::npos) continue;
    note(std::string(segment.substr(at + 2, n - at - 2)), std::string(segment.substr(n + op, close - n - op)));
  }
}

}  // namespace permissions::detail
