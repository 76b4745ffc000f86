// desktop-dev start and supervise against the test host, with the real
// corund of this build as the daemon (kelvane-corund beside desktop-dev).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "desktop/background.h"
#include "desktop/fixtures.h"
#include "desktop/run_program.h"
#include "launcher/fake_daemon.h"
#include "launcher/process_checks.h"
#include "launcher/state_dir.h"
#include "testhost/desktop_api.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using desktoptest::Background;
using desktoptest::Outcome;
using desktoptest::TempHome;

// The pid in a "started ... pid=N ..." line (the last such line).
pid_t PidIn(const std::string& out, const std::string& kind) {
  // rfind picks the latest line of that kind, so after several respawns the newest pid is read; 0
  // when the kind or pid= is absent.
  size_t at = out.rfind(kind + " ");
  if (at == std::string::npos) return 0;
  size_t p = out.find("pid=", at);
  return p == std::string::npos ? 0 : std::atoi(out.c_str() + p + 4);
}

std::vector<std::string> NulSeparated(const std::string& path) {
  std::vector<std::string> items;
  std::string text = base::ReadFile(path).value_or("");
  size_t start = 0;
  // Splits on NUL bytes, the separator /proc uses in cmdline and environ; text after the last NUL
  // is not kept.
  for (size_t z; (z = text.find('\0', start)) != std::string::npos; start = z + 1)
    items.push_back(text.substr(start, z - start));
  return items;
}

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok());
    host_ = std::move(*h);
    api_ = std::make_unique<testhost::DesktopAPI>(*host_);
    // Stores a token under this account in the file keychain, so every later command runs signed
    // in with tok-1 as its bearer.
    Outcome o = Run({"keychain", "set", "hydra-tokens:cloud", R"({"access_token":"tok-1","token_type":"Bearer"})"});
    ASSERT_EQ(o.code, 0) << o.err;
  }
  void TearDown() override {
    // Whatever daemon the test left (a failed assertion) is not left behind.
    if (pid_t pid = StatePid(); pid > 0) ::killpg(pid, SIGKILL);
  }
  // Only these variables reach desktop-dev: the temporary home, the file keychain backend and the
  // test host's URL.
  std::map<std::string, std::string> Env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home_.path()},
            {"KELVANE_KEYCHAIN_BACKEND", "file"},
            {"KELVANE_TEST_HOST_URL", host_->URL()}};
  }
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), desktoptest::DesktopDev());
    return desktoptest::RunProgram(args, Env(), scratch_.path());
  }
  Background Start(std::vector<std::string> args) {
    // Each background run gets its own scratch folder (bg1, bg2, ...) so their output files do not
    // overwrite each other.
    return desktoptest::StartBackground(desktoptest::DesktopDev(), args, Env(),
                                        scratch_ / ("bg" + std::to_string(++backgrounds_)));
  }
  std::string StateFile(const std::string& name) const {
    // The daemon's state folder for this host and project-1, inside the temporary home.
    return base::JoinPath(home_ / (".kelvane/corunds/" + launcher::SanitizeKey(host_->URL(), "project-1")), name);
  }
  // 0 when there is no pid file.
  pid_t StatePid() const { return std::atoi(base::ReadFile(StateFile("corund.pid")).value_or("0").c_str()); }
  // Polls every 50 ms; false if the process is still alive once limit has passed.
  static bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (launcher::IsPIDAlive(pid)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // home_ is the HOME given to desktop-dev; scratch_ holds the output files of its runs.
  TempHome home_;
  TempHome scratch_;
  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<testhost::DesktopAPI> api_;
  int backgrounds_ = 0;
};

TEST_F(Launch, WithoutASessionOrAutoCreateTheStartIsRefused) {
  Outcome o = Run({"start"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "kelvane: cannot create a server non-interactively. Run 'kelvane session --bind <chat_server_uuid> "
            "--root-dir <abs-path>' to attach explicitly, or run interactively in a TTY.\n");
  EXPECT_TRUE(api_->CreatedProjects().empty());
  EXPECT_TRUE(api_->MintedTickets().empty());
}

TEST_F(Launch, StartAttestsSurvivesTheDesktopAndIsSupervised) {
  std::string port = std::to_string(launchertest::FreePort());
  // --auto-create lets the start create the project, labelled box, since no session exists yet.
  Outcome o = Run({"start", "--auto-create", "--mcp-port", port, "--label", "box"});
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_EQ(api_->CreatedProjects(), (std::vector<std::string>{"box"}));
  pid_t pid = PidIn(o.out, "started");
  ASSERT_GT(pid, 0) << o.out;
  EXPECT_EQ(*base::ReadFile(StateFile("corund.pid")), std::to_string(pid));
  EXPECT_EQ(*base::ReadFile(StateFile("corund.port")), port);

  // The daemon outlived the command, attested with the minted ticket, and
  // carries the ticket only in its environment.
  ASSERT_TRUE(launcher::IsPIDAlive(pid));
  auto argv = NulSeparated("/proc/" + std::to_string(pid) + "/cmdline");
  // 16 is the exact argument count the daemon is started with, so a change to its command line
  // shows here.
  EXPECT_EQ(argv.size(), 16u);
  std::string ticket = api_->MintedTickets().at(0);
  // No argument may hold the ticket text; it must travel only in the environment.
  for (const auto& a : argv) EXPECT_EQ(a.find("ticket-"), std::string::npos) << a;
  auto env = NulSeparated("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_TRUE(base::Contains(env, "CORUND_TICKET=" + ticket));
  EXPECT_TRUE(base::Contains(env, "CORUND_BEARER=tok-1"));
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, 30s));
  auto beat = host_->WaitFrame(testhost::TypeIs("session.heartbeat"), 30s);
  ASSERT_TRUE(beat.has_value());
  Outcome fp = Run({"fingerprint"});
  // The fingerprint the daemon sends in heartbeats must be the one the fingerprint command prints.
  EXPECT_EQ(beat->payload.value("deviceFp", "") + "\n", fp.out);

  // A second start finds it live and spawns nothing: the start that
  // launched it has ended, so it takes the daemon back.
  api_->ServeSession({{"id", "sess-1"}, {"projectId", "project-1"}});
  o = Run({"start", "--mcp-port", port});
  ASSERT_EQ(o.code, 0) << o.err;
  // reconnected=true with the same pid and an empty project shows the running daemon was taken
  // back rather than a new one spawned.
  EXPECT_NE(o.out.find("session=sess-1 project= reconnected=true pid=" + std::to_string(pid) + " port=" + port),
            std::string::npos)
      << o.out;
  EXPECT_EQ(StatePid(), pid);

  // Supervision: it reuses the live daemon, which it cannot supervise, so
  // stop that one and let supervision start its own.
  ::killpg(pid, SIGKILL);
  // Waits for the killed daemon to be gone so supervise does not find it live and reuse it.
  ASSERT_TRUE(GoneWithin(pid, 5s));
  Background sup = Start({"supervise", "--mcp-port", port});
  ASSERT_TRUE(sup.WaitOut("started", 40s)) << sup.Out();
  pid_t first = PidIn(sup.Out(), "started");
  ASSERT_GT(first, 0) << sup.Out();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(sup.WaitOut("respawned", 40s)) << sup.Out();
  // Killing the supervised daemon must first report exited and then respawn it for project-1.
  EXPECT_NE(sup.Out().find("exited\nrespawned server=project-1"), std::string::npos) << sup.Out();
  pid_t second = PidIn(sup.Out(), "respawned");
  ASSERT_GT(second, 0);
  ::kill(sup.pid, SIGINT);
  // SIGINT makes supervise stop its daemon, print stopped and exit 0.
  EXPECT_EQ(sup.Wait(), 0) << sup.Out();
  EXPECT_NE(sup.Out().find("\nstopped\n"), std::string::npos) << sup.Out();
  EXPECT_TRUE(GoneWithin(second, 5s));

  // A desktop killed outright leaves its daemon running; the next start
  // takes it back.
  Background killed = Start({"supervise", "--mcp-port", port});
  ASSERT_TRUE(killed.WaitOut("started", 40s)) << killed.Out();
  pid_t orphan = PidIn(killed.Out(), "started");
  ::kill(killed.pid, SIGKILL);
  killed.Wait();
  // Gives the orphan a moment, so the liveness check below shows it survived the desktop's death.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(launcher::IsPIDAlive(orphan));
  o = Run({"start", "--mcp-port", port});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("reconnected=true pid=" + std::to_string(orphan) + " port=" + port), std::string::npos)
      << o.out;
  ::killpg(orphan, SIGKILL);
}

}  // namespace
