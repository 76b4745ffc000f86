// desktop-dev's settings commands against the test host: the open
// permission question of a real Claude Code run in the real corund that
// desktop-dev start runs, watched and answered through the approvals
// folder; and the updater fetching, verifying and starting a stand-in
// installer from the test host's release feed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "desktop/background.h"
#include "desktop/fixtures.h"
#include "desktop/run_program.h"
#include "global/real_claude.h"
#include "identity/sealing.h"
#include "launcher/fake_daemon.h"
#include "launcher/state_dir.h"
#include "testhost/desktop_api.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using desktoptest::Background;
using desktoptest::Outcome;
using desktoptest::TempHome;
using testhost::Json;
using testhost::MessagesAPI;

// A fixed channel ID sent in the invoke frame below.
const std::string kChannel = "33333333-3333-4333-8333-333333333333";

// The hex digest that the feed's sha256 field and the update folder's .sha256 file both carry.
std::string HexSha256(const std::string& bytes) { return base::HexEncode(identity::sealing::Sha256(bytes)); }

// Returns each matching line with its prefix removed, so "notify {...}" with prefix "notify "
// gives "{...}".
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (base::HasPrefix(line, prefix)) out.push_back(line.substr(prefix.size()));
  return out;
}

// Each test gets a fresh test host, a temporary home and a scratch folder.
class DesktopSettings : public ::testing::Test {
 protected:
  // Seeds the file keychain in the temporary home with an access token before any test command
  // runs.
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok());
    host_ = std::move(*h);
    api_ = std::make_unique<testhost::DesktopAPI>(*host_);
    // Runs desktop-dev's keychain command against the fixture environment and expects exit code 0.
    Outcome o = Run({"keychain", "set", "hydra-tokens:cloud", R"({"access_token":"tok-1","token_type":"Bearer"})"});
    ASSERT_EQ(o.code, 0) << o.err;
  }
  // Kills a watcher still tracked (a test sets pid to -1 after a clean exit). Then signals the
  // process group whose ID is the daemon's pid, so children in that group die too.
  void TearDown() override {
    if (watch_.pid > 0) {
      ::kill(watch_.pid, SIGKILL);
      watch_.Wait();
    }
    if (pid_t pid = std::atoi(base::ReadFile(StateDir() + "/corund.pid").value_or("0").c_str()); pid > 0)
      ::killpg(pid, SIGKILL);
  }
  // The agent CLI's folder is put first on PATH only when its binary is executable. The update
  // feed points at the test host.
  std::map<std::string, std::string> Env() const {
    std::string path = "/usr/bin:/bin";
    if (::access(globaltest::RealClaude().c_str(), X_OK) == 0)
      path = std::filesystem::path(globaltest::RealClaude()).parent_path().string() + ":" + path;
    return {{"PATH", path},
            {"HOME", home_.path()},
            {"KELVANE_KEYCHAIN_BACKEND", "file"},
            {"KELVANE_TEST_HOST_URL", host_->URL()},
            {"KELVANE_UPDATE_FEED", host_->URL() + "/desktop/latest.json"},
            {"CLAUDE_CONFIG_DIR", scratch_ / "claude"},
            {"DISABLE_AUTOUPDATER", "1"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  }
  // Runs desktop-dev to completion with the fixture environment.
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), desktoptest::DesktopDev());
    return desktoptest::RunProgram(args, Env(), scratch_.path());
  }
  // The same folder key that desktop-dev start uses for project-1 on this host.
  std::string StateDir() const {
    return home_ / (".kelvane/corunds/" + launcher::SanitizeKey(host_->URL(), "project-1"));
  }
  std::string UpdateDir() const { return home_ / ".cache/Kelvane/updates"; }

  // Fields live for a single test, since gtest makes a new fixture for each test.
  TempHome home_;
  TempHome scratch_;
  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<testhost::DesktopAPI> api_;
  // The approvals watcher, when a test starts one.
  Background watch_;
};

TEST_F(DesktopSettings, ClaudeCodesWriteWaitsOnTheQuestionUntilAnsweredThroughTheApprovalsFolder) {
  // The test needs the real agent CLI to request the edit.
  if (::access(globaltest::RealClaude().c_str(), X_OK) != 0)
    GTEST_SKIP() << "Claude Code is not installed at " << globaltest::RealClaude();
  MessagesAPI model(*host_);
  // The chat's copy of the question stays open: only the file can answer.
  host_->Script("POST", "/api/chat/channels/{channel}/agent-question-ask", testhost::Response::Json(200, {}));
  host_->Script("GET", "/api/chat/channels/{channel}/agent-question-await",
                testhost::Response::Json(200, {{"status", "pending"}}));
  host_->ScriptAgentReplies(200, "m-1");

  // Edits need the user's answer. Claude Code finds the loopback model
  // through its settings, in its configuration and in the project (the
  // home folder, the desktop's project root).
  ASSERT_FALSE(base::MkdirAll(home_ / ".kelvane"));
  // The policy makes edit actions ask the user first.
  ASSERT_FALSE(base::WriteFileAtomic(home_ / ".kelvane/permissions.json", R"({"actions":{"edit":"ask"}})"));
  Json settings = {{"env", {{"ANTHROPIC_BASE_URL", host_->URL()}, {"ANTHROPIC_API_KEY", "dummy"}}}};
  // The same settings go to settings.json in the config folder and to settings.local.json in the
  // project's .claude folder.
  for (const std::string& dir : {scratch_ / "claude", home_ / ".claude"}) {
    ASSERT_FALSE(base::MkdirAll(dir));
    ASSERT_FALSE(base::WriteFileAtomic(dir + (dir == home_ / ".claude" ? "/settings.local.json" : "/settings.json"),
                                       settings.dump()));
  }

  // Before any daemon runs there is nothing to answer.
  Outcome early = Run({"approvals", "answer", "perm-1", "once"});
  // With no state folder, ApprovalsCommand uses an empty data folder, and the service refuses as
  // it does when unconnected.
  EXPECT_EQ(early.code, 1);
  EXPECT_EQ(early.err, "Kelvane isn't connected\n");

  // auto-create lets start create the workspace. A free port avoids clashing with other tests.
  Outcome started = Run({"start", "--auto-create", "--mcp-port", std::to_string(launchertest::FreePort())});
  ASSERT_EQ(started.code, 0) << started.err << started.out;
  // The daemon counts as up once the host sees an attested connection.
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, 60s));
  // The watcher's output is collected under the scratch folder.
  watch_ = desktoptest::StartBackground(desktoptest::DesktopDev(), {"approvals", "watch"}, Env(), scratch_ / "watch");

  const std::string notes = home_ / "notes.txt";
  // The model first calls Write on notes.txt, then ends with text.
  model.Push(MessagesAPI::ToolTurn("Write", {{"file_path", notes}, {"content", "notes\n"}}));
  model.Push(MessagesAPI::TextTurn("Done."));
  ASSERT_TRUE(host_->SendFrame("global_agent.invoke", {{"runId", "run-ask"},
                                                       {"globalAgentId", "agent-1"},
                                                       {"globalAgentName", "Ada"},
                                                       {"channelId", kChannel},
                                                       {"messageId", "msg-1"},
                                                       {"userContent", "Write the notes."},
                                                       {"providerId", ""},
                                                       {"baseUrl", ""},
                                                       {"modelId", ""},
                                                       {"apiKeyEnv", ""},
                                                       {"runtime", "claude_code"},
                                                       {"systemPrompt", ""},
                                                       {"tools", Json::array()}}));

  // The first notify line marks the question as seen.
  ASSERT_TRUE(watch_.WaitOut("notify ", globaltest::kLiveWait))
      << watch_.Out() << base::ReadFile(StateDir() + "/corund.log").value_or("");
  // 1500 ms is longer than the watcher's one-second interval, so at least one more refresh
  // happens.
  std::this_thread::sleep_for(1500ms);  // a second refresh reports nothing new
  auto reports = LinesStartingWith(watch_.Out(), "approvals ");
  auto notes_seen = LinesStartingWith(watch_.Out(), "notify ");
  ASSERT_EQ(reports.size(), 1u) << watch_.Out();
  ASSERT_EQ(notes_seen.size(), 1u) << watch_.Out();
  Json question = Json::parse(notes_seen[0]);
  const std::string id = question.value("id", "");
  EXPECT_EQ(question.value("action", ""), "edit");
  // The single report is a one-element array holding the question that was notified.
  EXPECT_EQ(Json::parse(reports[0]), Json::array({question}));
  EXPECT_FALSE(std::filesystem::exists(notes));  // the Write waits

  Outcome listed = Run({"approvals", "list"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  // list prints one JSON line per question. With one question, the whole output parses as that
  // object.
  EXPECT_EQ(Json::parse(listed.out), question);

  // Answers are case-sensitive: "Once" is rejected and "once" is accepted.
  Outcome wrong = Run({"approvals", "answer", id, "Once"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "permissions: bad answer\n");

  Outcome answered = Run({"approvals", "answer", id, "once"});
  ASSERT_EQ(answered.code, 0) << answered.err;
  // The guard reads it within half a second and then removes both files;
  // whatever it found there was the bare word.
  auto answer = base::ReadFile(StateDir() + "/approvals/" + id + ".answer");
  if (answer.ok()) {
    EXPECT_EQ(*answer, "once");
  } else {
    EXPECT_FALSE(base::FileExists(StateDir() + "/approvals/" + id + ".json"));
  }

  // Waits for the host to receive the close frame for this run.
  auto close = host_->WaitFrame(
      [](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == "run-ask"; },
      globaltest::kLiveWait);
  ASSERT_TRUE(close) << base::ReadFile(StateDir() + "/corund.log").value_or("");
  EXPECT_EQ(close->payload["status"], "succeeded");
  // The file exists only after the answer let the Write go ahead.
  EXPECT_EQ(base::ReadFile(notes).value_or(""), "notes\n");
  EXPECT_FALSE(base::FileExists(StateDir() + "/approvals/" + id + ".json"));

  // The watcher hears the list empty again, and notifies nothing more.
  ASSERT_TRUE(watch_.WaitOut("approvals null", 10s)) << watch_.Out();
  EXPECT_EQ(LinesStartingWith(watch_.Out(), "notify ").size(), 1u);
  ::kill(watch_.pid, SIGINT);
  // SIGINT cancels the watch through the shutdown signals, so it exits 0.
  EXPECT_EQ(watch_.Wait(), 0) << watch_.Out();
  // Stops TearDown from killing it again.
  watch_.pid = -1;
}

// The installer records its session ID, group ID and arguments, so the test can tell how it was
// started.
TEST_F(DesktopSettings, UpdateFetchesVerifiesAndStartsTheInstallerDetached) {
  const std::string record = scratch_ / "installer-ran";
  // Writing to a temporary file and renaming it means the test never reads a half-written record.
  const std::string installer = "#!/bin/sh\n"
                                "ps -o sid= -o pgid= -p $$ > '" + record + ".tmp'\n"
                                "echo \"$@\" >> '" + record + ".tmp'\n"
                                "mv '" + record + ".tmp' '" + record + "'\n";
  api_->ServeInstaller(installer);
  // Size and hash come from the same script bytes that ServeInstaller serves.
  auto feed = [&](const std::string& version) {
    api_->ServeFeed({{"version", version},
                     {"files",
                      {{"linux",
                        {{"name", "Kelvane-Setup-" + version},
                         {"url", api_->InstallerURL()},
                         {"size", installer.size()},
                         {"sha256", HexSha256(installer)}}}}}});
  };
  feed("1.1.13");
  Outcome checked = Run({"update", "check"});
  ASSERT_EQ(checked.code, 0) << checked.err;
  // The build reports 1.1.12 as its own version and 1.1.13 as ready.
  EXPECT_EQ(checked.out, "{\"version\":\"1.1.12\",\"ready\":\"1.1.13\"}\n");
  const std::string path = UpdateDir() + "/Kelvane-Setup-1.1.13";
  EXPECT_NE(base::ReadFile(UpdateDir() + "/update.log").value_or("").find("update 1.1.13 is ready (" + path + ")\n"),
            std::string::npos);
  EXPECT_EQ(base::ReadFile(path + ".sha256").value_or(""), HexSha256(installer));
  // Only the owner may read, write or run the downloaded installer.
  EXPECT_EQ(desktoptest::ModeOf(path), 0700u);
  // waiting prints the version and the path of the verified file.
  EXPECT_EQ(Run({"update", "waiting"}).out, "1.1.13 " + path + "\n");

  Outcome installed = Run({"update", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_NE(installed.out.find("started " + path + "\n"), std::string::npos) << installed.out;
  // Check and install ran, yet there was only one download.
  EXPECT_EQ(api_->InstallerDownloads(), 1);  // the verified file was reused
  // Polls up to 200 × 25 ms, five seconds in all, for the record.
  for (int i = 0; i < 200 && !base::FileExists(record); ++i) std::this_thread::sleep_for(25ms);
  std::istringstream ran(base::ReadFile(record).value_or(""));
  long sid = 0, pgid = 0;
  std::string args;
  // The record's first line holds the session ID and group ID, and its second holds the arguments.
  ran >> sid >> pgid;
  std::getline(ran >> std::ws, args);
  EXPECT_EQ(args, "/S /UPDATE");
  EXPECT_GT(sid, 0);
  // A session and group different from the test's show the installer was started detached.
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));

  // The verified installer still waits: the next start runs it first.
  ASSERT_FALSE(base::RemoveFile(record));
  // start installs the waiting verified file before anything else.
  Outcome at_start = Run({"update", "start"});
  ASSERT_EQ(at_start.code, 0) << at_start.err;
  EXPECT_EQ(at_start.out, "started " + path + "\n");
  for (int i = 0; i < 200 && !base::FileExists(record); ++i) std::this_thread::sleep_for(25ms);
  // This run's record again ends with the installer's arguments.
  EXPECT_NE(base::ReadFile(record).value_or("").find("\n/S /UPDATE\n"), std::string::npos);
  // The log records that the install happened at start.
  EXPECT_NE(base::ReadFile(UpdateDir() + "/update.log").value_or("").find(" installing 1.1.13 at start\n"),
            std::string::npos);

  // A version that would leave the update folder: refused, nothing written.
  std::vector<std::string> before;
  // A snapshot of every path under home, to be compared after the refused check.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path())) before.push_back(e.path());
  // The version contains path separators and "..".
  feed("1.2.0-x/../../evil");
  Outcome evil = Run({"update", "check"});
  EXPECT_EQ(evil.code, 1);
  // The feed's version is rejected with an error that quotes it.
  EXPECT_EQ(evil.err, "update feed: bad version \"1.2.0-x/../../evil\"\n");
  std::vector<std::string> after;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path())) after.push_back(e.path());
  // An identical listing means the refused check created nothing under home.
  EXPECT_EQ(after, before);
  // No second download took place.
  EXPECT_EQ(api_->InstallerDownloads(), 1);
}

}  // namespace
