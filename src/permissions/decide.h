// The policy decision: given what an agent wants to do and the user's
// policy, allow, ask or block, with the action that decided it and the words
// shown to the user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "permissions/action.h"
#include "permissions/policy.h"

namespace permissions {

// What an agent wants to do.
struct Request {
  std::string Agent;               // who asks; informational only
  std::string Dir;                 // relative paths are resolved against it
  std::vector<std::string> Paths;  // touched files or folders; alone, a read
  bool Write = false;
  bool Delete = false;             // the paths are deleted
  std::string Command;             // a shell command line
  std::string URL;                 // a web address to open
  bool Search = false;             // a web search
};

struct Decision {
  permissions::Level Level;
  permissions::Action Action;      // empty for a folder block and an allow without hits
  std::string Why;    // follows «it»: "pushes code"
  std::string What;   // follows «wants to»: "run git push"; for a folder block the path
  std::string Key;    // what an "always" answer compares with
  std::string Command;                // the command, white space collapsed
  std::vector<std::string> Programs;  // the command's distinct programs
  bool operator==(const Decision&) const = default;
};

// What an "always" answer remembers for this decision, the same value the
// label names: nothing without an action, the whole command when it runs
// more than one program, otherwise the key.
std::string AlwaysMatch(const Decision& decision);

// The text of the "always allow" choice shown with a question.
std::string AlwaysLabel(const Decision& decision);

namespace detail {
// "run " + the command, cut to max characters with the deciding segment
// kept visible at the end.
std::string CommandLine(std::string_view command, std::string_view part, size_t max);
// The host of a URL, lower-cased without port; empty without a scheme.
std::string HostOf(std::string_view url);
}  // namespace detail

}  // namespace permissions
