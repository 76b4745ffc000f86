// The user's permission policy: which folders agents may use, which they may
// never use, how strictly each action is treated and the remembered
// "always" approvals. One JSON file per user (permissions.json), read and
// written by both the daemon and the desktop program.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "permissions/action.h"

namespace permissions {

struct Request;
struct Decision;

// One remembered approval; an empty match never matches.
struct AlwaysRule {
  permissions::Action Action;
  std::string Match;

  static constexpr std::string_view kJsonName = "AlwaysRule";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("action", &AlwaysRule::Action), F("match", &AlwaysRule::Match)};
  }
  bool operator==(const AlwaysRule&) const = default;
};

struct Policy {
  // Absent (null) means the home folder; an empty list means none at all.
  std::optional<std::vector<std::string>> Folders;
  // Absent (null) means the default blocked folders; empty blocks nothing.
  std::optional<std::vector<std::string>> Blocked;
  std::map<std::string, Level> Actions;
  std::vector<AlwaysRule> Always;

  static constexpr std::string_view kJsonName = "Policy";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kEmptyAsArray;
    using base::json::kOmitEmpty;
    return std::tuple{F("folders", &Policy::Folders, kEmptyAsArray), F("blocked", &Policy::Blocked, kEmptyAsArray),
                      F("actions", &Policy::Actions, kOmitEmpty), F("always", &Policy::Always, kOmitEmpty)};
  }
  bool operator==(const Policy&) const = default;

  // Folders expanded against home, blocked folders defaulted, one valid
  // level for each of the six actions (always set afterwards).
  Policy Resolve(std::string_view home) const;

  // The decision for a request (see decide.h).
  Decision Decide(const Request& request, std::string_view home) const;
};

// The folders blocked when the policy names none: the user's credential,
// key and browser-profile folders under home, the desktop's configuration
// folder ($XDG_CONFIG_HOME/kelvane), and the system's own folders (those
// that do not hold home itself).
std::vector<std::string> DefaultBlocked(std::string_view home);

// Files under home that start programs later, outside any agent's run
// (~/.bashrc, ~/.config/autostart, ~/.local/bin ...): a write there is
// asked even where the policy allows edits.
std::vector<std::string> RunsLater(std::string_view home);

// A missing file is the zero policy and no error; invalid JSON is an error
// reading "<path>: <parser error>".
base::Result<Policy> Load(const std::string& path);

// Writes the policy (indented JSON, 0600, atomically, folder made 0700)
// under the policy's lock, so it never lands between the read and the write
// of another writer's AddAlways or Update.
base::Error Save(const std::string& path, const Policy& policy);

// Appends one always rule unless one with this action and a match equal
// ignoring case is there. Read, change and write happen under an exclusive
// lock shared by every program that writes the file, so concurrent
// additions never lose one another.
base::Error AddAlways(const std::string& path, std::string_view action, std::string_view match);

// Reads, changes and writes the policy under the same lock. `change`
// returns false to leave the file untouched. A file that cannot be read
// (other than missing) is an error and nothing is written.
base::Error Update(const std::string& path, const std::function<bool(Policy&)>& change);

// The lock file beside the policy file that serialises writers.
std::string PolicyLockPath(const std::string& path);

}  // namespace permissions
