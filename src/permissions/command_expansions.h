// The words a path word of a command may become: braces expanded, the
// variables the command itself sets put in place, the defaults of
// ${X:-v} and ${X:=v} taken as values too. Pure text, bounded.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace permissions::detail {

// A value the command itself gives a variable that the reader cannot work
// out (f=$(…), read f): a path built from it is asked about.
inline constexpr std::string_view kAssignedUnknown = "$(?!)";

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

}  // namespace permissions::detail
