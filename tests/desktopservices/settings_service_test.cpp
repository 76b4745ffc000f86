// The settings service over real files: the policy file in a temporary
// home and an approvals folder filled the way the daemon's guard fills it.
#include <gtest/gtest.h>

#include "base/files.h"
#include "desktopservices/settings_service.h"
#include "permissions/open_question.h"
#include "permissions/policy.h"
#include "testutil/temp_dir.h"

namespace desktopservices {
namespace {

using permissions::AlwaysRule;
using permissions::OpenQuestion;

// Each test gets a fresh temporary home, which holds the policy file, and a separate data folder,
// which holds the approvals. now_ is the clock the hooks read, so a test expires questions by
// moving now_ forward, not by waiting.
class Settings : public ::testing::Test {
 protected:
  std::string Home() const { return home_.path(); }
  std::string PolicyFile() const { return Home() + "/.kelvane/permissions.json"; }
  // The fixture never creates this folder. The first Refresh in the approvals test relies on a
  // missing folder behaving like an empty list.
  std::string Approvals() const { return data_.path() + "/approvals"; }

  // Every call builds a new service over the same home, so a second service shows exactly what an
  // earlier one wrote. Leaving hooks empty gives the "off" and "not connected" answers that
  // AbsentHooks checks.
  SettingsService Service(SettingsHooks hooks = {}) { return SettingsService(Home(), "1.1.12", std::move(hooks)); }

  // A service that sees the daemon's data folder, with recorded reports.
  SettingsService Watching() {
    SettingsHooks h;
    h.CorundDataDir = [this] { return data_.path(); };
    h.Now = [this] { return now_; };
    // Each report joins the ids in list order, each followed by a space, so the same ids in
    // another order give a different string and an empty list reports as "".
    h.OnApprovals = [this](const std::vector<OpenQuestion>& list) {
      std::string ids;
      for (const auto& q : list) ids += q.ID + " ";
      reports_.push_back(ids);
    };
    // Only the id is kept; tests count these entries to show that a question is notified at most
    // once.
    h.Notify = [this](const OpenQuestion& q) { notified_.push_back(q.ID); };
    return Service(std::move(h));
  }

  // asked_offset_s shifts AskedAt so a test controls the list's order: q-2 at +5 s comes before
  // q-1 asked again at +10 s. ExpiresAt is always now_ plus ten minutes, so moving the clock
  // eleven minutes expires every question written so far.
  void Ask(const std::string& id, int asked_offset_s) {
    OpenQuestion q;
    q.ID = id;
    q.Agent = "Ada";
    q.What = "edit notes.txt";
    q.Action = "edit";
    q.AskedAt = now_.Add(std::chrono::seconds(asked_offset_s));
    q.ExpiresAt = now_.Add(std::chrono::minutes(10));
    ASSERT_FALSE(permissions::WriteOpen(Approvals(), q));
  }

  testutil::TempDir home_, data_;
  base::Time now_ = base::Time::FromUnix(1765800000);
  std::vector<std::string> reports_, notified_;
};

TEST_F(Settings, SetPermissionsCleansAndDefaults) {
  struct Case {
    std::string name;
    std::vector<std::string> folders, blocked;
    std::map<std::string, std::string> actions;
    std::vector<std::string> want_folders, want_blocked;
    std::map<std::string, std::string> want_actions;
  };
  // The action levels a fresh service shows; with() builds expectations by overlaying changes on
  // them.
  const std::map<std::string, std::string> defaults = {{"edit", "allow"},     {"delete", "ask"}, {"run", "allow"},
                                                       {"internet", "allow"}, {"install", "ask"}, {"push", "ask"}};
  // Copies the defaults and overwrites only the given keys, e.g. with({{"delete","block"}}) equals
  // defaults except delete=block.
  auto with = [&](std::map<std::string, std::string> over) {
    auto m = defaults;
    for (auto& [k, v] : over) m[k] = v;
    return m;
  };
  // Traces: "/w/", "/w" and "/w/." all clean to "/w" and collapse to one entry. "/a/../b//c/"
  // cleans to "/b/c", while "rel" and "" are dropped. In the last case "Ask" and "sometimes" are
  // not accepted levels, so push and run keep their defaults, and the unknown action "fly" does
  // not appear.
  const Case cases[] = {
      {"one folder however written", {"/w/", "/w", "/w/."}, {"/s"}, {}, {"/w"}, {"/s"}, defaults},
      {"relative and empty entries dropped", {"rel", "", "/a/../b//c/"}, {"", "/x"}, {}, {"/b/c"}, {"/x"}, defaults},
      {"an empty blocked list stays empty", {"/w"}, {}, {}, {"/w"}, {}, defaults},
      {"levels are case-sensitive, unknown words and actions fall back",
       {"/w"},
       {},
       {{"push", "Ask"}, {"run", "sometimes"}, {"delete", "block"}, {"fly", "allow"}},
       {"/w"},
       {},
       with({{"delete", "block"}})},
  };
  for (const Case& c : cases) {
    // The file persists across cases, so each case starts from what the previous case saved.
    SettingsService s = Service();
    PermissionsView v = s.Permissions();
    v.Folders = c.folders;
    v.Blocked = c.blocked;
    // The whole actions map is replaced. Actions missing from it come back at their defaults, not
    // at whatever an earlier case saved.
    v.Actions = c.actions;
    // Home cannot be set this way: the value sent is ignored and the returned view carries the
    // service's own home.
    v.Home = "/ignored";
    auto [got, err] = s.SetPermissions(v);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(got.Folders, c.want_folders) << c.name;
    EXPECT_EQ(got.Blocked, c.want_blocked) << c.name;
    EXPECT_EQ(got.Actions, c.want_actions) << c.name;
    EXPECT_EQ(got.Home, Home());
    // What a later reader of the file sees is what was returned.
    EXPECT_EQ(Service().Permissions(), got) << c.name;
  }
  // The empty blocked list is written as [], so the defaults stay away.
  Case empty = cases[2];
  SettingsService s = Service();
  PermissionsView v = s.Permissions();
  v.Folders = empty.folders;
  v.Blocked = {};
  ASSERT_FALSE(s.SetPermissions(v).second);
  // This is checked on the raw text because a parsed view cannot show it: the restore test writes
  // blocked as null, which reads back as DefaultBlocked.
  auto text = *base::ReadFile(PolicyFile());
  EXPECT_NE(text.find("\"blocked\": []"), std::string::npos) << text;
}

TEST_F(Settings, NoUsableFolderChangesNothing) {
  SettingsService s = Service();
  PermissionsView v = s.Permissions();
  v.Folders = {"/kept"};
  ASSERT_FALSE(s.SetPermissions(v).second);
  // The bytes are kept so the refused save can be shown to leave the file byte-identical.
  const std::string before = *base::ReadFile(PolicyFile());

  // Cleaning drops both entries, one empty and one relative, so no folder is left and the save is
  // refused.
  v.Folders = {"", "relative/path"};
  auto [got, err] = s.SetPermissions(v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "keep at least one folder agents can use");
  // On refusal the returned view is the stored policy, not the rejected input.
  EXPECT_EQ(got.Folders, (std::vector<std::string>{"/kept"}));
  EXPECT_EQ(*base::ReadFile(PolicyFile()), before);
}

TEST_F(Settings, DefaultsShowForAMissingOrBrokenFileAndAfterRestore) {
  SettingsService s = Service();
  PermissionsView defaults = s.Permissions();
  // With no file, the folders default to the home alone and the blocked list to
  // DefaultBlocked(home).
  EXPECT_EQ(defaults.Folders, (std::vector<std::string>{Home()}));
  EXPECT_EQ(defaults.Blocked, permissions::DefaultBlocked(Home()));
  EXPECT_EQ(defaults.Actions.at("push"), "ask");
  EXPECT_EQ(defaults.Actions.at("edit"), "allow");
  EXPECT_TRUE(defaults.Always.empty());
  // An empty Always list is written as [] in the view's JSON, unlike the approvals list in
  // AbsentHooks, which marshals as null.
  EXPECT_EQ(base::json::Marshal(defaults).find("\"always\":[]") != std::string::npos, true);

  ASSERT_FALSE(base::MkdirAll(Home() + "/.kelvane"));
  // A file that does not parse reads as the defaults rather than as an error.
  ASSERT_FALSE(base::WriteFileAtomic(PolicyFile(), "{not json"));
  EXPECT_EQ(s.Permissions(), defaults);

  PermissionsView v = defaults;
  ASSERT_FALSE(base::WriteFileAtomic(PolicyFile(), "{}"));
  v.Folders = {"/w"};
  v.Blocked = {};
  v.Actions["run"] = "block";
  v.Always = {{"run", "make"}};
  ASSERT_FALSE(s.SetPermissions(v).second);
  auto [restored, err] = s.RestoreDefaultPermissions();
  ASSERT_FALSE(err);
  EXPECT_EQ(restored, defaults);
  // Restoring writes folders and blocked as null and nothing else, so the run=block level and the
  // "make" rule saved just before are gone. Reading the file back gives the defaults compared
  // above.
  EXPECT_EQ(*base::ReadFile(PolicyFile()), "{\n  \"folders\": null,\n  \"blocked\": null\n}\n");
}

// The daemon's guard records an "always" answer while the page shows the
// policy; saving the page must not drop it, and a rule the page removed
// stays removed.
TEST_F(Settings, AlwaysRulesRecordedMeanwhileSurviveASave) {
  // The guard's path: rules are added straight to the policy file, not through the service.
  ASSERT_FALSE(permissions::AddAlways(PolicyFile(), "run", "make test"));
  ASSERT_FALSE(permissions::AddAlways(PolicyFile(), "push", "git push"));
  SettingsService s = Service();
  PermissionsView v = s.Permissions();
  ASSERT_EQ(v.Always.size(), 2u);

  // This rule is added after the page read its view, so the page never saw it.
  ASSERT_FALSE(permissions::AddAlways(PolicyFile(), "install", "npm install"));
  v.Always.erase(v.Always.begin());  // the page removes "make test"
  v.Actions["edit"] = "ask";
  auto [got, err] = s.SetPermissions(v);
  ASSERT_FALSE(err);
  // The page dropped "make test" and it stays dropped. "npm install" was never in the page's view
  // and survives the save, next to the kept "git push".
  const std::vector<AlwaysRule> want = {{"push", "git push"}, {"install", "npm install"}};
  EXPECT_EQ(got.Always, want);
  auto file = permissions::Load(PolicyFile());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Always, want);
  EXPECT_EQ(file->Actions.at("edit"), "ask");

  // Saving again from the view just returned keeps the same rules.
  EXPECT_EQ(s.SetPermissions(got).first.Always, want);
}

TEST_F(Settings, ApprovalsAreReportedWhenTheyChangeAndNotifiedOnce) {
  SettingsService s = Watching();
  s.Refresh();  // the folder does not exist yet: the empty list, as before
  EXPECT_TRUE(reports_.empty());

  // The two Refreshes see the same list, so there is one report and one notification.
  Ask("q-1", 0);
  s.Refresh();
  s.Refresh();
  EXPECT_EQ(reports_, (std::vector<std::string>{"q-1 "}));
  EXPECT_EQ(notified_, (std::vector<std::string>{"q-1"}));
  ASSERT_EQ(s.Approvals().size(), 1u);

  // Two questions whose order swaps: same ids, still a change.
  Ask("q-2", 5);
  // q-1 was asked at +0 and q-2 at +5, so this report reads "q-1 q-2 ".
  s.Refresh();
  Ask("q-1", 10);  // asked again later: now after q-2
  s.Refresh();
  // Re-asking q-1 at +10 moves it behind q-2. The ids are the same, yet the list is reported
  // again.
  EXPECT_EQ(reports_, (std::vector<std::string>{"q-1 ", "q-1 q-2 ", "q-2 q-1 "}));
  // The re-asked q-1 is not notified again, because its id was notified already.
  EXPECT_EQ(notified_, (std::vector<std::string>{"q-1", "q-2"}));

  // An answer takes it off the list at once, and notifies nothing.
  ASSERT_FALSE(s.AnswerApproval("q-2", "once"));
  // An answer is written as <id>.answer holding the answer word.
  EXPECT_EQ(*base::ReadFile(Approvals() + "/q-2.answer"), "once");
  // The report comes straight from AnswerApproval, with no Refresh in between.
  EXPECT_EQ(reports_.back(), "q-1 ");
  EXPECT_EQ(notified_.size(), 2u);

  // Gone and back: reported again, never notified twice.
  ASSERT_FALSE(permissions::CloseOpen(Approvals(), "q-1"));
  // After the close this Refresh reports "", and the re-ask that follows reports "q-1 " again,
  // giving the last three entries below.
  s.Refresh();
  Ask("q-1", 0);
  s.Refresh();
  EXPECT_EQ(reports_, (std::vector<std::string>{"q-1 ", "q-1 q-2 ", "q-2 q-1 ", "q-1 ", "", "q-1 "}));
  EXPECT_EQ(notified_.size(), 2u);

  // Answers are case-sensitive, so "Once" is refused while "once" was accepted.
  base::Error bad = s.AnswerApproval("q-1", "Once");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "permissions: bad answer");

  // Expired questions leave the list when the clock passes them.
  now_ = now_.Add(std::chrono::minutes(11));
  // The clock is now one minute past every ExpiresAt, so q-1 leaves the list and the change is
  // reported as "".
  s.Refresh();
  EXPECT_EQ(reports_.back(), "");
  EXPECT_TRUE(s.Approvals().empty());
}

TEST_F(Settings, AbsentHooks) {
  SettingsService s = Service();
  // With no update hooks the info is the current version with nothing ready.
  EXPECT_EQ(s.Updates(), (UpdateInfo{"1.1.12", ""}));
  auto [info, err] = s.CheckForUpdates();
  EXPECT_EQ(err.Message(), "updates are off in this build");
  EXPECT_EQ(info.Version, "1.1.12");
  EXPECT_EQ(s.RestartToUpdate().Message(), "updates are off in this build");
  EXPECT_EQ(s.ChooseFolder("Pick").error().Message(), "no folder picker");
  // Without a data-folder hook there is nowhere to write an answer.
  EXPECT_EQ(s.AnswerApproval("q-1", "once").Message(), "Kelvane isn't connected");
  s.Refresh();
  EXPECT_TRUE(s.Approvals().empty());
  EXPECT_EQ(base::json::Marshal(s.Approvals()), "null");

  // With the update hooks, the info is taken after the check.
  std::string ready;
  SettingsHooks h;
  // The check must receive a context carrying a deadline.
  h.CheckUpdates = [&](const base::Context& ctx) {
    EXPECT_TRUE(ctx.Deadline().has_value());
    ready = "1.1.13";
    return base::Error();
  };
  h.ReadyUpdate = [&] { return ready; };
  // The expected JSON shows that ReadyUpdate is read after CheckUpdates returns, since "1.1.13" is
  // only set during the check.
  auto [after, check_err] = Service(h).CheckForUpdates();
  EXPECT_FALSE(check_err);
  EXPECT_EQ(base::json::Marshal(after), R"({"version":"1.1.12","ready":"1.1.13"})");
}

TEST_F(Settings, WatchRefreshesUntilCancelled) {
  SettingsService s = Watching();
  Ask("q-1", 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is copied into the thread so the watcher holds its own handle.
  std::thread watcher([&, ctx = ctx] { s.WatchApprovals(ctx, std::chrono::milliseconds(10)); });
  // Polls for up to 500 × 10 ms = 5 s, until the watcher's first refresh loads q-1.
  for (int i = 0; i < 500 && s.Approvals().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Cancelling must make WatchApprovals return, or the join below would never finish.
  cancel();
  watcher.join();
  ASSERT_EQ(s.Approvals().size(), 1u);
  // Many ticks over an unchanged folder still give one notification.
  EXPECT_EQ(notified_, (std::vector<std::string>{"q-1"}));
}

}  // namespace
}  // namespace desktopservices
