// The updater against the test host's release feed and installer route,
// with the update folder in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "desktopservices/update_log.h"
#include "desktopservices/update_start.h"
#include "desktopservices/update_version.h"
#include "desktopservices/updater.h"
#include "identity/sealing.h"
#include "testhost/desktop_api.h"
#include "testhost/testhost.h"
#include "testutil/temp_dir.h"

namespace desktopservices {
namespace {

using namespace std::chrono_literals;

// Hex of the SHA-256 of the bytes, the form the feed's sha256 and the .sha256 file carry. The test
// at 466 upper-cases it to show that letter case does not matter.
std::string HexOf(const std::string& bytes) { return base::HexEncode(identity::sealing::Sha256(bytes)); }

// Only the permission bits are kept; a failed stat gives 0, so a missing file never matches 0700
// or 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The error_code overload does not throw, so a missing folder yields an empty list instead of
// failing the test.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test starts its own test host, which serves the feed and the installer route and counts
// downloads; the update folder lives inside a temporary folder.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok());
    host_ = std::move(*h);
    api_ = std::make_unique<testhost::DesktopAPI>(*host_);
  }

  std::string Dir() const { return dir_.path() + "/updates"; }
  // The local name is built from the version alone, not from the feed's name, which ends in .exe.
  std::string Installer(const std::string& version) const { return Dir() + "/Kelvane-Setup-" + version; }

  // A feed naming version with one entry for key (size and digest of the
  // served bytes unless given).
  void Feed(const std::string& version, const std::string& key = "linux", std::optional<int64_t> size = {},
            std::optional<std::string> digest = {}) {
    // Size and digest default to bytes_ as it is at call time, so a test that changes bytes_ must
    // do so before calling Feed.
    api_->ServeFeed({{"version", version},
                     {"files",
                      {{key,
                        {{"name", "Kelvane-Setup-" + version + ".exe"},
                         {"url", api_->InstallerURL()},
                         {"size", size.value_or(static_cast<int64_t>(bytes_.size()))},
                         {"sha256", digest.value_or(HexOf(bytes_))}}}}}});
  }

  // The hooks record under mu_ because Run and concurrent Check calls invoke them from other
  // threads. Install returns install_error_, so a test sets that field to script a failed start.
  std::unique_ptr<Updater> Make(std::string current = "1.1.12") {
    UpdaterHooks hooks;
    hooks.OnReady = [this](const std::string& v) {
      std::lock_guard<std::mutex> lock(mu_);
      ready_calls_.push_back(v);
    };
    hooks.Install = [this](const std::string& path, bool show) {
      std::lock_guard<std::mutex> lock(mu_);
      installs_.push_back(path + (show ? " show" : " silent"));
      return install_error_;
    };
    hooks.Idle = [this] { return idle_.load(); };
    // The log is opened in the same update folder, so Log() reads what this updater wrote.
    return std::make_unique<Updater>(UpdaterSettings{current, "", host_->URL() + "/desktop/latest.json", Dir()},
                                     hooks, OpenUpdateLog(Dir()));
  }

  std::string Log() const { return base::ReadFile(Dir() + "/update.log").value_or(""); }

  testutil::TempDir dir_;
  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<testhost::DesktopAPI> api_;
  // 1000 bytes: the size the feed announces, which the "one byte more" case exceeds by one.
  std::string bytes_ = std::string(1000, 'k');
  std::mutex mu_;
  std::vector<std::string> ready_calls_, installs_;
  base::Error install_error_;
  // Atomic because Run reads it from its own thread while the test flips it.
  std::atomic<bool> idle_{true};
};

TEST(UpdateVersion, Rule) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  // Traces: "1.9.9" is older than "v1.10.0" because parts compare as numbers and a leading v is
  // allowed. " 01.002.0 " reads as 1.2.0. "1.2.0-beta" is not newer than "1.2.0", yet it is older
  // than "1.2.1+7". Two-part, four-part, non-numeric or empty text on either side never counts as
  // newer.
  const Case cases[] = {
      {"1.9.9", "v1.10.0", true},   {"1.1.12", "1.1.13", true},  {"1.1.12", "1.1.12", false},
      {"1.1.13", "1.1.12", false},  {"1.2.0", "1.2.0-beta", false}, {"1.2.0-beta", "1.2.1+7", true},
      {"1.1.12", "1.2", false},     {"1.2", "1.3.0", false},      {"1.1.12", " 01.002.0 ", true},
      {"1.1.12", "1.2.x", false},   {"1.1.12", "", false},        {"1.1.12", "1.2.0.0", false},
      {"1.1.12", "1.2.0-x/../y", true},  // compares as 1.2.0: the text is checked apart
  };
  for (const Case& c : cases) EXPECT_EQ(NewerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  for (std::string ok : {"1.2.0", "v1.2.0-beta.1+build.7"}) EXPECT_TRUE(SafeVersionText(ok)) << ok;
  // Apart from the comparison, the text must have no slash, backslash, colon or space and must not
  // be empty.
  for (std::string bad : {"1.2.0-x/../y", "1.2.0 ", "1.2.0\\x", "", "1.2.0-x:y"}) EXPECT_FALSE(SafeVersionText(bad)) << bad;
}

TEST_F(UpdaterTest, NewerVersionIsDownloadedVerifiedAndReadyOnce) {
  api_->ServeInstaller(bytes_);
  auto u = Make();
  // The feed names the running version, so nothing is fetched.
  Feed("1.1.12");
  ASSERT_FALSE(u->Check(base::Context::Background()));
  EXPECT_EQ(api_->InstallerDownloads(), 0);
  EXPECT_EQ(u->Ready(), "");

  Feed("1.1.13", "linux", {}, base::Upper(HexOf(bytes_)));  // either letter case
  ASSERT_FALSE(u->Check(base::Context::Background()));
  EXPECT_EQ(u->Ready(), "1.1.13");
  EXPECT_EQ(api_->InstallerDownloads(), 1);
  EXPECT_EQ(*base::ReadFile(Installer("1.1.13")), bytes_);
  EXPECT_EQ(ModeOf(Installer("1.1.13")), 0700u);
  // The feed's digest was upper case, but the stored digest matches HexOf, and the installer and
  // its digest file get modes 0700 and 0600.
  EXPECT_EQ(*base::ReadFile(Installer("1.1.13") + ".sha256"), HexOf(bytes_));
  EXPECT_EQ(ModeOf(Installer("1.1.13") + ".sha256"), 0600u);
  EXPECT_NE(Log().find("update 1.1.13 is ready (" + Installer("1.1.13") + ")\n"), std::string::npos) << Log();

  // The same feed again: nothing more.
  ASSERT_FALSE(u->Check(base::Context::Background()));
  EXPECT_EQ(api_->InstallerDownloads(), 1);
  // A repeated check of the same feed calls OnReady no second time.
  EXPECT_EQ(ready_calls_, (std::vector<std::string>{"1.1.13"}));

  // A fresh updater finds the verified file and downloads nothing.
  auto again = Make();
  // The new updater accepts the installer and digest already on disk, so the download count stays
  // at 1.
  ASSERT_FALSE(again->Check(base::Context::Background()));
  EXPECT_EQ(again->Ready(), "1.1.13");
  EXPECT_EQ(api_->InstallerDownloads(), 1);
}

TEST_F(UpdaterTest, FeedAndDownloadFailures) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string want;  // the error's text; a prefix when it ends in "*"
  };
  // An entry only for another platform is not an error, but nothing becomes ready. The size check
  // runs on the .part file, 1001 bytes against 1000. The last case's body is 1 MiB of digits plus
  // its JSON wrapper, so it exceeds a mebibyte; only its error prefix is compared.
  const Case cases[] = {
      {"no entry for this platform", [&] { Feed("1.1.13", "windows"); }, ""},
      {"size 0", [&] { Feed("1.1.13", "linux", 0); }, "update feed: the installer entry is incomplete"},
      {"one byte more than announced",
       [&] {
         api_->ServeInstaller(bytes_ + "x");
         Feed("1.1.13");
       },
       "update: Kelvane-Setup-1.1.13.part is 1001 bytes, the feed says 1000"},
      {"another digest",
       [&] { Feed("1.1.13", "linux", {}, std::string(64, '0')); },
       "update: Kelvane-Setup-1.1.13.part sha256 " + HexOf(bytes_) + ", the feed says " + std::string(64, '0')},
      {"installer missing",
       [&] {
         api_->FailInstaller(404);
         Feed("1.1.13");
       },
       "update download: HTTP 404"},
      {"feed missing", [&] { api_->ScriptFeed(testhost::Response::Text(500, "boom")); }, "update feed: HTTP 500"},
      {"feed not JSON", [&] { api_->ScriptFeed(testhost::Response::Text(200, "{\"version\":")); }, "update feed: *"},
      {"feed over a mebibyte",
       [&] { api_->ScriptFeed(testhost::Response::Text(200, "{\"version\":\"" + std::string(1 << 20, '1') + "\"}")); },
       "update feed: *"},
  };
  for (const Case& c : cases) {
    // Served again each round because the "one byte more" case changes what the route serves.
    api_->ServeInstaller(bytes_);
    c.script();
    auto u = Make();
    base::Error err = u->Check(base::Context::Background());
    std::string got = err ? err.Message() : "";
    // A trailing '*' means only the text before it must match the start of the message.
    if (!c.want.empty() && c.want.back() == '*')
      EXPECT_EQ(got.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(u->Ready(), "") << c.name;
    // A failed download leaves nothing behind but the log.
    for (const auto& name : Names(Dir())) EXPECT_EQ(name, "update.log") << c.name;
  }
  EXPECT_TRUE(ready_calls_.empty());
}

TEST_F(UpdaterTest, AVersionThatCouldNameAnotherFolderIsRefusedBeforeAnyFile) {
  api_->ServeInstaller(bytes_);
  // The suffix would compare as plain 1.2.0 and pass the version rule; only the text check stops
  // it.
  Feed("1.2.0-x/../../evil");
  auto u = Make();
  base::Error err = u->Check(base::Context::Background());
  EXPECT_EQ(err.Message(), "update feed: bad version \"1.2.0-x/../../evil\"");
  EXPECT_EQ(api_->InstallerDownloads(), 0);
  EXPECT_EQ(Names(Dir()), (std::vector<std::string>{"update.log"}));
  // Nothing was created next to the update folder, so the ".." segments reached no other folder.
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"updates"}));
}

TEST_F(UpdaterTest, APipeInTheInstallersPlaceIsReplacedNotWaitedOn) {
  api_->ServeInstaller(bytes_);
  Feed("1.1.13");
  ASSERT_FALSE(base::MkdirAll(Dir()));
  // Opening a FIFO blocks until the other end is opened. Check returning, with the served bytes
  // then found at this path, shows the FIFO was replaced.
  ASSERT_EQ(::mkfifo(Installer("1.1.13").c_str(), 0600), 0);
  auto u = Make();
  ASSERT_FALSE(u->Check(base::Context::Background()));
  EXPECT_EQ(u->Ready(), "1.1.13");
  EXPECT_EQ(*base::ReadFile(Installer("1.1.13")), bytes_);
}

TEST_F(UpdaterTest, ConcurrentChecksDownloadOnce) {
  // 4 MiB keeps the download running long enough for the four checks to overlap.
  bytes_ = std::string(4 << 20, 'z');
  api_->ServeInstaller(bytes_);
  Feed("1.1.13");
  auto u = Make();
  std::vector<std::thread> checks;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    checks.emplace_back([&] {
      if (u->Check(base::Context::Background())) ++failures;
    });
  for (auto& t : checks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(api_->InstallerDownloads(), 1);
  // Four concurrent checks give one download and one OnReady call, and none of them fails.
  EXPECT_EQ(ready_calls_, (std::vector<std::string>{"1.1.13"}));
}

TEST_F(UpdaterTest, InstallStartsOnlyTheVerifiedFile) {
  api_->ServeInstaller(bytes_);
  Feed("1.1.13");
  auto u = Make();
  // With nothing ready, InstallNow returns no error and starts nothing.
  EXPECT_FALSE(u->InstallNow());  // nothing ready: nothing happens
  EXPECT_TRUE(installs_.empty());
  ASSERT_FALSE(u->Check(base::Context::Background()));

  // Changed after it became ready: not started, and fetched again later.
  ASSERT_FALSE(base::WriteFileAtomic(Installer("1.1.13"), std::string(1000, 'e'), 0700));
  base::Error err = u->InstallNow();
  ASSERT_TRUE(err);
  // The digest is checked again just before the start, and the error names the installer itself,
  // not a .part file.
  EXPECT_EQ(err.Message().rfind("update: Kelvane-Setup-1.1.13 sha256 ", 0), 0u) << err.Message();
  EXPECT_TRUE(installs_.empty());
  EXPECT_EQ(u->Ready(), "");
  EXPECT_FALSE(base::FileExists(Installer("1.1.13")));
  EXPECT_FALSE(base::FileExists(Installer("1.1.13") + ".sha256"));
  // InstallNow logs show=true, while the starts below use the silent form.
  EXPECT_NE(Log().find("installing 1.1.13 (show=true)\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("install 1.1.13 failed: update: Kelvane-Setup-1.1.13 sha256 "), std::string::npos) << Log();

  ASSERT_FALSE(u->Check(base::Context::Background()));
  // The removed installer is fetched anew, so the host has now served it twice.
  EXPECT_EQ(api_->InstallerDownloads(), 2);

  // A failed start stays ready; a started one is not started twice.
  install_error_ = base::Error::New("no such program");
  EXPECT_EQ(u->InstallSilently().Message(), "no such program");
  EXPECT_NE(Log().find("install 1.1.13 failed: no such program\n"), std::string::npos) << Log();
  EXPECT_EQ(u->Ready(), "1.1.13");
  install_error_ = {};
  EXPECT_FALSE(u->InstallSilently());
  EXPECT_FALSE(u->InstallNow());
  // One failed silent start and one successful one. The InstallNow after the success starts
  // nothing, so no "show" entry appears.
  EXPECT_EQ(installs_, (std::vector<std::string>{Installer("1.1.13") + " silent", Installer("1.1.13") + " silent"}));
}

TEST_F(UpdaterTest, RunChecksThenInstallsWhenIdle) {
  api_->ServeInstaller(bytes_);
  // The first check meets a 503, which Run logs and then keeps going.
  api_->ScriptFeed(testhost::Response::Text(503, ""));
  auto u = Make();
  idle_ = false;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Short durations so the loop checks and retries many times within the test.
  std::thread loop([&, ctx = ctx] { u->Run(ctx, {20ms, 50ms, 10ms}); });
  // Polls for up to 1000 × 10 ms = 10 s and then checks once more.
  auto wait_for = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  EXPECT_TRUE(wait_for([&] { return Log().find("update check: update feed: HTTP 503\n") != std::string::npos; }));
  Feed("1.1.13");
  EXPECT_TRUE(wait_for([&] { return u->Ready() == "1.1.13"; }));
  // Longer than each duration given to Run, so the loop has chances to install while the daemon is
  // busy.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_TRUE(installs_.empty());  // busy daemon: no install
  }
  idle_ = true;
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(mu_);
    return !installs_.empty();
  }));
  cancel();
  loop.join();
  // Once idle, the ready installer is started exactly once, silently.
  EXPECT_EQ(installs_, (std::vector<std::string>{Installer("1.1.13") + " silent"}));
}

TEST_F(UpdaterTest, WaitingTakesTheNewestVerifiedInstallerAndRemovesOldOnes) {
  ASSERT_FALSE(base::MkdirAll(Dir()));
  auto put = [&](const std::string& version, const std::string& bytes, const std::string& digest) {
    ASSERT_FALSE(base::WriteFileAtomic(Installer(version), bytes, 0700));
    if (!digest.empty()) {
      ASSERT_FALSE(base::WriteFileAtomic(Installer(version) + ".sha256", digest + "\n"));
    }
  };
  // Traces: 1.1.11 is older than the current 1.1.12 and 1.1.12 equals it, so both go. 1.1.13 has a
  // matching digest, upper case with a trailing newline. 1.1.14's digest does not match and 1.1.15
  // has none, so neither is taken, though both stay. The .part file stays untouched.
  put("1.1.11", "old", HexOf("old"));
  put("1.1.12", "current", HexOf("current"));
  put("1.1.13", "good", base::Upper(HexOf("good")));
  put("1.1.14", "tampered", HexOf("other"));
  put("1.1.15", "no digest", "");
  ASSERT_FALSE(base::WriteFileAtomic(Installer("1.1.16") + ".part", "half"));

  auto w = Make()->Waiting();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->version, "1.1.13");
  EXPECT_EQ(w->path, Installer("1.1.13"));
  EXPECT_EQ(Names(Dir()), (std::vector<std::string>{"Kelvane-Setup-1.1.13", "Kelvane-Setup-1.1.13.sha256",
                                                     "Kelvane-Setup-1.1.14", "Kelvane-Setup-1.1.14.sha256",
                                                     "Kelvane-Setup-1.1.15", "Kelvane-Setup-1.1.16.part",
                                                     "update.log"}));
  // Once it runs as the current version, its installer goes too.
  EXPECT_FALSE(Make("1.1.15")->Waiting().has_value());
  EXPECT_EQ(Names(Dir()), (std::vector<std::string>{"Kelvane-Setup-1.1.16.part", "update.log"}));
}

TEST_F(UpdaterTest, AtStartAWaitingInstallerIsStartedSilently) {
  // Returns false when nothing waits.
  EXPECT_FALSE(Make()->InstallWaitingAtStart());  // nothing waits
  EXPECT_TRUE(installs_.empty());
  ASSERT_FALSE(base::WriteFileAtomic(Installer("1.1.13"), "good", 0700));
  ASSERT_FALSE(base::WriteFileAtomic(Installer("1.1.13") + ".sha256", HexOf("good")));
  install_error_ = base::Error::New("exec format error");
  // A failed start also returns false and is logged with the installer's error.
  EXPECT_FALSE(Make()->InstallWaitingAtStart());
  install_error_ = {};
  EXPECT_TRUE(Make()->InstallWaitingAtStart());
  EXPECT_EQ(installs_, (std::vector<std::string>{Installer("1.1.13") + " silent", Installer("1.1.13") + " silent"}));
  std::vector<std::string> messages;
  std::istringstream log(Log());
  // Skips the 19-character "YYYY/MM/DD HH:MM:SS" stamp and the space after it.
  for (std::string line; std::getline(log, line);) messages.push_back(line.substr(20));  // after the time stamp
  // Each of the three updaters logs its own start line.
  EXPECT_EQ(messages, (std::vector<std::string>{"Kelvane 1.1.12 started", "Kelvane 1.1.12 started",
                                                "installing 1.1.13 at start",
                                                "install 1.1.13 at start failed: exec format error",
                                                "Kelvane 1.1.12 started", "installing 1.1.13 at start"}));
}

TEST(UpdateFeedSetting, ATestBuildTakesTheVariable) {
  ::setenv("KELVANE_UPDATE_FEED", "http://127.0.0.1:9/feed.json", 1);
  // A test build takes a non-empty variable, while an empty one falls back to the compiled URL.
  EXPECT_EQ(UpdateFeedURL(), "http://127.0.0.1:9/feed.json");
  ::setenv("KELVANE_UPDATE_FEED", "", 1);
  EXPECT_EQ(UpdateFeedURL(), KELVANE_UPDATE_FEED_URL);
  ::unsetenv("KELVANE_UPDATE_FEED");
}

TEST(CorundIdle, ByTheAgeOfRunsJson) {
  testutil::TempDir dir;
  const base::Time now = base::Time::FromUnix(1765800000);
  struct Case {
    std::string content;
    bool idle;
  };
  auto runs = [&](int active, std::chrono::seconds ago) {
    return "{\"active\":" + std::to_string(active) + ",\"updatedAt\":\"" + now.Add(-ago).Format() + "\"}";
  };
  const Case cases[] = {
      {runs(0, 119s), false}, {runs(0, 120s), true},  {runs(2, 5h), false},
      {runs(2, 7h), true},    {"not json", true},     {"", true},
  };
  for (const Case& c : cases) {
    // Empty content stands for no runs.json at all.
    if (c.content.empty()) {
      (void)base::RemoveFile(dir.path() + "/runs.json");
    } else {
      ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/runs.json", c.content));
    }
    EXPECT_EQ(CorundIdle(dir.path(), now), c.idle) << c.content;
  }
  EXPECT_TRUE(CorundIdle("", now));
}

TEST(UpdateLogFile, RotatesAbove256KiBAndStampsEachLine) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/update.log";
  // 300000 bytes is more than 256 KiB (262144), so opening the log moves this file to update.log.1
  // and starts a new one.
  ASSERT_FALSE(base::WriteFileAtomic(path, std::string(300000, 'o')));
  OpenUpdateLog(dir.path())->Printf("Kelvane %s started", "1.1.12");
  EXPECT_EQ(base::ReadFile(path + ".1")->size(), 300000u);
  std::string text = *base::ReadFile(path);
  // The new file holds exactly one stamped line.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Kelvane 1\.1\.12 started\n)"))) << text;

  // Small enough: appended to.
  OpenUpdateLog(dir.path())->Line("again");
  // The new file is far below the limit, so this open appends and update.log.1 is unchanged.
  EXPECT_EQ(base::ReadFile(path + ".1")->size(), 300000u);
  EXPECT_NE(base::ReadFile(path)->find("started\n"), std::string::npos);

  // No usable folder: lines are dropped, nothing fails.
  ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/file", "x"));
  // A path under a regular file cannot be a folder; the line is dropped without failing.
  OpenUpdateLog(dir.path() + "/file/sub")->Line("dropped");
}

// A stand-in installer: records its arguments, its session and its parent.
TEST(StartInstallerProgram, DetachedInASessionOfItsOwn) {
  testutil::TempDir dir;
  const std::string installer = dir.path() + "/Kelvane-Setup-1.1.13";
  const std::string record = dir.path() + "/record";
  // The script writes its own session and group ids, then its arguments, to a temporary name and
  // renames it, so the poll below never reads a half-written record.
  ASSERT_FALSE(base::WriteFileAtomic(installer,
                                     "#!/bin/sh\n"
                                     "ps -o sid= -o pgid= -p $$ > '" + record + ".tmp'\n"
                                     "echo \"$@\" >> '" + record + ".tmp'\n"
                                     "mv '" + record + ".tmp' '" + record + "'\n",
                                     0700));
  for (bool show : {false, true}) {
    (void)base::RemoveFile(record);
    ASSERT_FALSE(StartInstaller(installer, show));
    // Polls for up to 5 s, since the installer runs detached and StartInstaller does not wait for
    // it.
    for (int i = 0; i < 500 && !base::FileExists(record); ++i) std::this_thread::sleep_for(10ms);
    std::string text = base::ReadFile(record).value_or("");
    std::istringstream in(text);
    long sid = 0, pgid = 0;
    in >> sid >> pgid;
    // A new session and process group, distinct from the test's own.
    EXPECT_NE(sid, static_cast<long>(::getsid(0))) << text;
    EXPECT_NE(pgid, static_cast<long>(::getpgrp())) << text;
    // "/SHOW" is added only when show is true.
    EXPECT_NE(text.find(show ? "\n/S /UPDATE /SHOW\n" : "\n/S /UPDATE\n"), std::string::npos) << text;
  }
  base::Error err = StartInstaller(dir.path() + "/missing", false);
  ASSERT_TRUE(err);
  // A missing program fails at once, with a message starting "fork/exec <path>: ".
  EXPECT_EQ(err.Message().rfind("fork/exec " + dir.path() + "/missing: ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace desktopservices
