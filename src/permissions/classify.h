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
  bool operator==(const Hit&) const = default;
};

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
