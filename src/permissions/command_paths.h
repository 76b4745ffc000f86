// The files a simple command reads and writes, found in its words and
// redirections: the targets of redirections and of the common writers
// (cp, mv, tee, sed -i, curl -o ...) as writes, every other argument as a
// possible read. The decision checks them against the folder rules.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/classify.h"
#include "permissions/command_expansions.h"
#include "permissions/command_words.h"

namespace permissions::detail {

// One path word of a command, as the shell would pass it.
struct PathWord {
  std::string text;      // quotes removed; "~" stands for the home folder
  bool unknown = false;  // built from an expansion the reader cannot know ($f, `x`)
  bool glob = false;     // holds a pattern (*, ?, [)
};
PathWord ReadPathWord(std::string_view raw);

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
