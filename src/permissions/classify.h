// What a shell command line does, read as text: the actions its programs
// perform, the programs it runs and the files it overwrites or appends to.
// Nothing is executed, read or expanded; the functions only look at text
// through fixed tables and may be called from any number of tasks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace permissions {

// One action found in a command.
struct Hit {
  std::string action;  // one of the six actions
  // What an "always" rule is compared with: a program («curl»), a program
  // and its subcommand («npm i») or a fixed key («git push»).
  std::string key;
  // The command segment the hit came from; empty for hits of paths or URLs.
  std::string part;
  // What the reader could not follow in this segment (a quoted program
  // word, a shell fed on its input ...); empty for a hit read for sure. Such
  // a hit has no action of its own: it stands for the most guarded one.
  std::string unsure;
  bool operator==(const Hit&) const = default;
};

// A file a command reads or writes.
struct PathUse {
  // As the shell would pass it, quotes removed: absolute, under "~" (the
  // home folder) or relative to the request's folder.
  std::string path;
  bool write = false;
  bool unknown = false;  // built from an expansion: where it lands is not known
  bool glob = false;     // a pattern: it names what matches below its fixed part
  bool recursive = false;  // the program walks into it when it is a folder (grep -r, tar c, cp -r)
  std::string part;      // the segment it came from
  bool operator==(const PathUse&) const = default;
};

// What a command line does: its action hits and the files it reads and
// writes, found in one reading.
struct CommandReading {
  std::vector<Hit> hits;
  std::vector<PathUse> paths;
  std::vector<std::string> programs;  // as Programs gives them
};
CommandReading ReadCommand(std::string_view command);

// The action hits of a command line, segment by segment in order.
std::vector<Hit> ClassifyCommand(std::string_view command);

// The distinct programs a command line runs, in order of first appearance;
// programs with subcommands are written «git push».
std::vector<std::string> Programs(std::string_view command);

struct RedirectTargets {
  std::vector<std::string> overwrites;  // targets of > and >|
  std::vector<std::string> appends;     // targets of >>
  bool operator==(const RedirectTargets&) const = default;
};

// The files a command line writes through output redirection, harmless
// targets such as /dev/null left out.
RedirectTargets Redirects(std::string_view command);

namespace detail {

// What reading one command line costs, in characters: those of the texts
// unpacked level by level (each level reads its text again) and those of
// the texts scanned flat (read once). The unpacked count never exceeds four
// times the command's length plus 16,384.
struct ReadCost {
  size_t unpacked = 0;
  size_t flat = 0;
};
ReadCost CostOfReading(std::string_view command);

}  // namespace detail

}  // namespace permissions
