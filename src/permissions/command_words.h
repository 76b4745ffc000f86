// The steps of reading a command line: simple commands (segments), their
// words, the program word behind assignments and wrappers, and the command
// that a shell is told to run.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace permissions::detail {

// The simple commands of a command line, split at ; & | and line ends
// outside quotes; an unbalanced quote splits at every separator instead.
// Comments and the bodies of here-documents are left out: they are text,
// not commands.
std::vector<std::string> Segments(std::string_view command);
// The command line without its comments and here-document bodies.
std::string WithoutCommentsAndBodies(std::string_view command);
// Splits at separators outside quotes; false when a quote is left open.
bool SplitOutsideQuotes(std::string_view text, std::vector<std::string>& out);

// The words of a segment, split at white space outside quotes, with their
// quotes kept; an unbalanced quote splits at every blank instead.
std::vector<std::string> Tokens(std::string_view segment);

// A redirection: its operator (">", ">>", ">|", "<", "<>", "<<", "<<<",
// ">&", "<&") and its target as written.
struct Redirection {
  std::string op;
  std::string target;
};
// Takes the redirections out of a segment's tokens («2>err.log», «> out»,
// «<<EOF»), leaving the command's own words.
std::vector<Redirection> TakeRedirections(std::vector<std::string>& tokens);

struct Word {
  std::string text;  // trimmed of quotes, parentheses, $ and backticks
  std::string raw;   // as written
};

// The program word (first) and its arguments: variable assignments,
// wrapper programs and the wrappers' own options are skipped. A command
// line split out of an option (env -S) more often than a reader should
// follow sets *too_deep and gives no words.
std::vector<Word> ProgramWords(const std::vector<std::string>& tokens, bool* too_deep = nullptr);

// What a wrapper hands on instead of a program: a command line for a shell
// (su -c 'text'), or a shell of its own reading its input (sudo -s).
struct WrapperNote {
  std::optional<std::string> text;
  bool shell_on_input = false;
  // The program gets arguments the wrapper reads from its input (xargs).
  bool fed_arguments = false;
  // The assignments in front of the program, spliced ones (env -S) too.
  std::vector<std::string> assignments;
};
std::vector<Word> ProgramWords(const std::vector<std::string>& tokens, bool* too_deep, WrapperNote* note);

// Whether a word is a variable assignment: a shell name, "=" or "+=", a
// value («X=1», «PATH+=:/x», «a[1]=v»). «${X:=v}» and «A/B=1» are not.
bool IsVariableAssignment(std::string_view word);

// The text a POSIX shell makes of one word: quotes removed, escapes applied.
std::string PosixUnquote(std::string_view word);

// The lower-cased last path element of a program word without its
// executable suffix: «C:\Tools\Git.EXE» -> «git».
std::string ProgramName(std::string_view word);

// When `name` is a shell told to run a command (bash -c, cmd /c,
// pwsh -Command), that command.
std::optional<std::string> Wrapped(std::string_view name, const std::vector<Word>& words);

// The commands a segment runs through command substitution ($(…), `…`)
// and process substitution (<(…), >(…)), outside single quotes.
std::vector<std::string> Substitutions(std::string_view segment);

// The program's subcommand (lower-cased), or empty.
std::string Subcommand(std::string_view name, std::span<const Word> words);

}  // namespace permissions::detail
