// The settings service bound to the desktop's page: the update state and
// its two commands (through hooks into the updater), the permission policy
// as an editable view, and the open permission questions the daemon's
// agents wait on, with their answers. It owns no update or policy logic:
// the policy file belongs to the permission rules, the questions to the
// approvals folder, everything else comes in as hooks from main.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "permissions/open_question.h"
#include "permissions/policy.h"

namespace desktopservices {

// The page's view of the update state.
struct UpdateInfo {
  std::string Version;  // the running program's
  std::string Ready;    // the update ready to install; empty when none

  static constexpr std::string_view kJsonName = "UpdateInfo";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("version", &UpdateInfo::Version), F("ready", &UpdateInfo::Ready, base::json::kOmitEmpty)};
  }
  bool operator==(const UpdateInfo&) const = default;
};

// The permission policy as the page edits it: everything resolved, one
// level per action, and lists that are never null.
struct PermissionsView {
  std::string Home;
  std::vector<std::string> Folders;
  std::vector<std::string> Blocked;
  std::map<std::string, permissions::Level> Actions;
  std::vector<permissions::AlwaysRule> Always;

  static constexpr std::string_view kJsonName = "PermissionsView";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kEmptyAsArray;
    return std::tuple{F("home", &PermissionsView::Home), F("folders", &PermissionsView::Folders, kEmptyAsArray),
                      F("blocked", &PermissionsView::Blocked, kEmptyAsArray),
                      F("actions", &PermissionsView::Actions, kEmptyAsArray),
                      F("always", &PermissionsView::Always, kEmptyAsArray)};
  }
  bool operator==(const PermissionsView&) const = default;
};

// What main gives the service; any may be absent, and each operation says
// what it does then.
struct SettingsHooks {
  std::function<base::Error(const base::Context&)> CheckUpdates;  // the updater's Check
  std::function<std::string()> ReadyUpdate;                       // the updater's Ready
  std::function<base::Error()> InstallUpdate;                     // the updater's InstallNow
  std::function<base::Result<std::string>(const std::string& title)> PickFolder;
  std::function<std::string()> CorundDataDir;  // the running daemon's data folder, or empty
  // The whole list whenever it changed (empty: the page's null).
  std::function<void(const std::vector<permissions::OpenQuestion>&)> OnApprovals;
  // Once for each question the first time it is seen.
  std::function<void(const permissions::OpenQuestion&)> Notify;
  std::function<base::Time()> Now;  // absent: the system clock
};

class SettingsService {
 public:
  SettingsService(std::string home, std::string version, SettingsHooks hooks);

  UpdateInfo Updates() const;
  // One update check (at most 5 minutes); the info is taken afterwards, so
  // a version that became ready during it is included.
  std::pair<UpdateInfo, base::Error> CheckForUpdates() const;
  base::Error RestartToUpdate() const;

  // The policy file's view; a file that is missing, unreadable or broken
  // shows the defaults.
  PermissionsView Permissions();
  // Writes the page's view and returns the file's new view; on an error the
  // file's current view. An "always" rule the daemon added since the page's
  // view was served is kept; rules the page removed stay removed.
  std::pair<PermissionsView, base::Error> SetPermissions(const PermissionsView& view);
  std::pair<PermissionsView, base::Error> RestoreDefaultPermissions();
  base::Result<std::string> ChooseFolder(const std::string& title) const;

  // The open questions as last read.
  std::vector<permissions::OpenQuestion> Approvals() const;
  // Writes the answer for the daemon to pick up, then refreshes the list.
  base::Error AnswerApproval(std::string_view id, std::string_view answer);

  // Reads the approvals folder; reports a changed list (ids or their order)
  // and notifies each question seen for the first time.
  void Refresh();
  // Refresh at once and after every interval until ctx ends.
  void WatchApprovals(const base::Context& ctx, std::chrono::milliseconds interval);

  // permissions.json in the .kelvane folder of home.
  std::string PolicyPath() const;

 private:
  PermissionsView View(const permissions::Policy& policy) const;
  // Remembers the always rules of a view handed to the page.
  PermissionsView Served(PermissionsView view);
  std::string ApprovalsDir() const;
  base::Time Now() const;

  const std::string home_;
  const std::string version_;
  const SettingsHooks hooks_;

  std::mutex served_mu_;
  std::vector<permissions::AlwaysRule> served_always_;  // of the last view handed out

  mutable std::mutex mu_;  // guards open_ and notified_
  std::vector<permissions::OpenQuestion> open_;
  std::set<std::string> notified_;  // only grows: a question is notified once
};

// Absolute paths only, cleaned lexically, exact duplicates dropped, in
// their first order; never null (an empty list when none is left).
std::vector<std::string> CleanPaths(const std::vector<std::string>& paths);

}  // namespace desktopservices
