// The files a simple command reads and writes, found in its words and
// redirections: the targets of redirections and of the common writers
// (cp, mv, tee, sed -i, curl -o ...) as writes, every other argument as a
// possible read. The decision checks them against the folder rules.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/classify.h"
#include "permissions/command_words.h"

namespace permissions::detail {

// One path word of a command, as the shell would pass it.
struct PathWord {
  std::string text;      // quotes removed; "~" stands for the home folder
  bool unknown = false;  // built from an expansion the reader cannot know ($f, `x`)
  bool glob = false;     // holds a pattern (*, ?, [)
};
PathWord ReadPathWord(std::string_view raw);

// The values the command line itself gives its variables («f=~/x; cat
// $f», «for f in a b», «${X:=v}»), every value of a name as written.
struct Variables {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  // Characters the expansions of one command may still make, so that a
  // long value used many times costs no more than a bound; past it words
  // stay as written and `exhausted` is set (the command is then asked).
  size_t budget = 0;
  bool exhausted = false;
};
// Adds the values one segment gives.
void NoteAssignments(std::string_view segment, Variables& vars);

// The words a path word may become: braces expanded («~/{.ssh,x}/k»),
// the command's own variables and the defaults of «${X:-v}», «${X:=v}»
// put in place. A bounded number; what cannot be expanded stays as
// written.
std::vector<std::string> Expansions(std::string_view raw, Variables& vars);

// The folder the command line is in: set by cd, relative to the request's
// folder unless absolute or under "~"; unknown after cd to an expansion.
struct WorkingFolder {
  std::string path;
  bool unknown = false;
};

// Adds the path uses of one simple command (program name and words, the
// program first; name empty for a command of redirections only) and
// follows its cd.
void AddPathUses(std::string_view segment, const std::string& name, std::span<const Word> words,
                 const std::vector<Redirection>& redirections, Variables& vars, WorkingFolder& folder,
                 std::vector<PathUse>& out);

// The words of a loop's list (for f in ~/a/*) as possible reads.
void AddLoopListUses(std::string_view segment, std::span<const std::string> list, Variables& vars,
                     const WorkingFolder& folder, std::vector<PathUse>& out);

}  // namespace permissions::detail
