// The kinds of effect a request can have (actions) and how strictly each is
// treated (levels).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace permissions {

// One of "edit", "delete", "run", "internet", "install", "push".
using Action = std::string;
// One of "allow", "ask", "block".
using Level = std::string;

inline constexpr std::string_view kEdit = "edit";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kRun = "run";
inline constexpr std::string_view kInternet = "internet";
inline constexpr std::string_view kInstall = "install";
inline constexpr std::string_view kPush = "push";

inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kBlock = "block";

// The six actions in the order a resolved policy lists them.
const std::vector<std::string_view>& AllActions();
bool KnownAction(std::string_view action);
// Breaks ties between equally strict levels: push 5 ... run 0; unknown -1.
int ActionRank(std::string_view action);
// Worded to follow «it»: "pushes code"; empty for an unknown action.
std::string_view ActionReason(std::string_view action);
// The level an action has when the policy does not set a valid one.
std::string_view DefaultLevel(std::string_view action);

// Allow is 0, ask 1, block 2; any other text counts as allow.
int Strictness(std::string_view level);
bool ValidLevel(std::string_view level);

}  // namespace permissions
