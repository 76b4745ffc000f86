/*
 * Backs the settings window: update status and checks through optional hooks, the permissions
 * policy in ~/.kelvane/permissions.json, a folder picker, and the open approval questions of the
 * connected daemon. Each permissions view handed out is recorded by Served. SetPermissions then
 * uses that record to tell "always" rules the user removed apart from rules the daemon added
 * since. Refresh lists approvals from the approvals folder under the daemon's data folder, reports
 * when the list changed and notifies each question once. WatchApprovals calls Refresh repeatedly
 * until its context ends.
 */
#include "desktopservices/settings_service.h"

#include <algorithm>

#include "base/files.h"
#include "permissions/action.h"
#include "permissions/paths.h"

namespace desktopservices {
namespace {

using namespace std::chrono_literals;

constexpr auto kCheckLimit = 5min;

// A function-local static, so every caller gets the same error object.
const base::Error& ErrUpdatesOff() {
  static const base::Error err = base::Error::New("updates are off in this build");
  return err;
}

bool HasRule(const std::vector<permissions::AlwaysRule>& rules, const permissions::AlwaysRule& rule) {
  return std::find(rules.begin(), rules.end(), rule) != rules.end();
}

}  // namespace

// Drops empty and relative paths, cleans the rest, and drops any path equal after cleaning to one
// already kept, so the first occurrence keeps its place.
std::vector<std::string> CleanPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const auto& p : paths) {
    if (p.empty() || !permissions::IsAbsPath(p)) continue;
    std::string clean = permissions::CleanPath(p);
    if (std::find(kept.begin(), kept.end(), clean) == kept.end()) kept.push_back(std::move(clean));
  }
  return kept;
}

SettingsService::SettingsService(std::string home, std::string version, SettingsHooks hooks)
    : home_(std::move(home)), version_(std::move(version)), hooks_(std::move(hooks)) {}

UpdateInfo SettingsService::Updates() const {
  return {version_, hooks_.ReadyUpdate ? hooks_.ReadyUpdate() : std::string()};
}

std::pair<UpdateInfo, base::Error> SettingsService::CheckForUpdates() const {
  // Without a check hook, the current information is returned with ErrUpdatesOff.
  if (!hooks_.CheckUpdates) return {Updates(), ErrUpdatesOff()};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCheckLimit);
  base::Error err = hooks_.CheckUpdates(ctx);
  cancel();
  // Updates is read after the check, so an update the check readied shows up in the result.
  return {Updates(), err};
}

base::Error SettingsService::RestartToUpdate() const {
  if (!hooks_.InstallUpdate) return ErrUpdatesOff();
  return hooks_.InstallUpdate();
}

std::string SettingsService::PolicyPath() const {
  return base::JoinPath(base::JoinPath(home_, ".kelvane"), "permissions.json");
}

PermissionsView SettingsService::View(const permissions::Policy& policy) const {
  permissions::Policy resolved = policy.Resolve(home_);
  PermissionsView v;
  v.Home = home_;
  // Missing lists in the resolved policy become empty lists in the view.
  v.Folders = resolved.Folders.value_or(std::vector<std::string>{});
  v.Blocked = resolved.Blocked.value_or(std::vector<std::string>{});
  // Every known action gets an entry. An action missing from the resolved map is inserted with a
  // default-constructed value.
  for (auto action : permissions::AllActions()) v.Actions[std::string(action)] = resolved.Actions[std::string(action)];
  v.Always = resolved.Always;
  return v;
}

PermissionsView SettingsService::Served(PermissionsView view) {
  std::lock_guard<std::mutex> lock(served_mu_);
  // Remembers the always rules the user was last shown; SetPermissions compares the file against
  // them.
  served_always_ = view.Always;
  return view;
}

PermissionsView SettingsService::Permissions() {
  auto policy = permissions::Load(PolicyPath());
  // A missing or unreadable policy is shown as the default policy resolved against home.
  return Served(View(policy.ok() ? *policy : permissions::Policy{}));
}

std::pair<PermissionsView, base::Error> SettingsService::SetPermissions(const PermissionsView& view) {
  permissions::Policy wanted;
  wanted.Folders = CleanPaths(view.Folders);
  // A folder list left empty after cleaning is refused, and the current view is returned with the
  // error.
  if (wanted.Folders->empty()) return {Permissions(), base::Error::New("keep at least one folder agents can use")};
  // An empty list stays empty in the file, so the defaults do not return.
  wanted.Blocked = CleanPaths(view.Blocked);
  for (auto action : permissions::AllActions()) {
    auto it = view.Actions.find(std::string(action));
    bool valid = it != view.Actions.end() && permissions::ValidLevel(it->second);
    // A missing or invalid level is replaced by that action's default level.
    wanted.Actions[std::string(action)] = valid ? it->second : std::string(permissions::DefaultLevel(action));
  }
  std::vector<permissions::AlwaysRule> served;
  {
    std::lock_guard<std::mutex> lock(served_mu_);
    served = served_always_;
  }
  // Under the policy's lock, so an "always" answer the daemon records now
  // either lands before this read (and is kept below) or after this write.
  permissions::Policy written;
  base::Error err = permissions::Update(PolicyPath(), [&](permissions::Policy& file) {
    wanted.Always = view.Always;
    // A rule in the file that is neither in the served view nor in the user's list was added since
    // the view was served, so it is kept. A served rule absent from the view was removed by the
    // user and is dropped. Example: served {A,B}, view {A}, file {A,B,C} gives {A,C}.
    for (const auto& rule : file.Always)
      if (!HasRule(served, rule) && !HasRule(wanted.Always, rule)) wanted.Always.push_back(rule);
    file = wanted;
    // The view is built from what was written, without reading the file again.
    written = wanted;
    return true;
  });
  // When the update fails, the view of the file as it stands is returned with the error.
  if (err) return {Permissions(), err};
  return {Served(View(written)), {}};
}

std::pair<PermissionsView, base::Error> SettingsService::RestoreDefaultPermissions() {
  // Saves an empty Policy, then reads it back, so the view shows the defaults resolved against
  // home.
  base::Error err = permissions::Save(PolicyPath(), permissions::Policy{});
  return {Permissions(), err};
}

base::Result<std::string> SettingsService::ChooseFolder(const std::string& title) const {
  if (!hooks_.PickFolder) return base::Error::New("no folder picker");
  return hooks_.PickFolder(title);
}

std::vector<permissions::OpenQuestion> SettingsService::Approvals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

std::string SettingsService::ApprovalsDir() const {
  std::string data = hooks_.CorundDataDir ? hooks_.CorundDataDir() : std::string();
  // An empty data folder means no connected workspace, and it gives an empty approvals folder.
  return data.empty() ? std::string() : base::JoinPath(data, "approvals");
}

base::Time SettingsService::Now() const { return hooks_.Now ? hooks_.Now() : base::Time::Now(); }

base::Error SettingsService::AnswerApproval(std::string_view id, std::string_view answer) {
  std::string dir = ApprovalsDir();
  if (dir.empty()) return base::Error::New("Kelvane isn't connected");
  if (base::Error err = permissions::WriteAnswer(dir, id, answer)) return err;
  // Refreshed at once, so the answered question leaves the list without waiting for the watcher.
  Refresh();
  return {};
}

void SettingsService::Refresh() {
  std::string dir = ApprovalsDir();
  std::vector<permissions::OpenQuestion> list;
  if (!dir.empty()) list = permissions::ListOpen(dir, Now());
  bool same;
  std::vector<permissions::OpenQuestion> fresh;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the ids are compared, in order, so the same questions in another order count as a
    // change.
    same = list.size() == open_.size() &&
           std::equal(list.begin(), list.end(), open_.begin(), [](const auto& a, const auto& b) { return a.ID == b.ID; });
    open_ = list;
    for (const auto& q : list)
      if (notified_.insert(q.ID).second) fresh.push_back(q);
  }
  // The hooks are called outside the lock: they may call back in.
  if (!same && hooks_.OnApprovals) hooks_.OnApprovals(list);
  if (hooks_.Notify)
    for (const auto& q : fresh) hooks_.Notify(q);
}

void SettingsService::WatchApprovals(const base::Context& ctx, std::chrono::milliseconds interval) {
  // Refreshes once at once, then after every interval until ctx ends.
  Refresh();
  while (!ctx.WaitFor(interval)) Refresh();
}

}  // namespace desktopservices
