// desktop-dev session as a user meets it: a temporary home, the test host
// with its OpenID Connect provider, headless Chromium as the browser, and
// the real corund of this build as the daemon on its fixed port 27384.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "desktop/fixtures.h"
#include "desktop/run_program.h"
#include "desktopapp/port_lock.h"
#include "launcher/process_checks.h"
#include "launcher/state_dir.h"
#include "testhost/desktop_api.h"
#include "testhost/oidc_provider.h"

namespace {

using namespace std::chrono_literals;
using desktoptest::TempHome;
using testhost::Json;

// desktop-dev session with its standard input a pipe and its outputs in files.
class SessionProgram {
 public:
  // Starts `desktop-dev session` followed by args, with the map as the child's whole environment.
  // The child's stdout and stderr go to files in scratch, and its stdin comes from a pipe whose
  // write end this object keeps.
  SessionProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const std::string& scratch)
      : out_path_(scratch + "/session.out"), err_path_(scratch + "/session.err") {
    // O_CLOEXEC closes the write end in the child at exec, so the child reaches end of input only
    // once this object closes stdin_. The dup2 onto fd 0 gives the child a copy without the flag.
    int in[2];
    // On failure pid_ and stdin_ stay -1, so the destructor skips both of its steps.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // Truncating means States and Out read only this run's output, even when the scratch folder is
    // reused.
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn takes argv[0] as the path itself and does no PATH lookup, so DesktopDev must
    // give a usable path.
    std::vector<std::string> argv = {desktoptest::DesktopDev(), "session"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    // These pointers point into argv and entries, which stay alive until posix_spawn has copied
    // them.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : entries) e.push_back(s.data());
    e.push_back(nullptr);
    ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    // The parent closes its read end and keeps only the write end, so the child is the only
    // reader.
    stdin_ = in[1];
  }
  // Closing stdin first lets the child see end of input. A child that WaitExit has not reaped is
  // killed and reaped here, so no process or zombie outlives the test.
  ~SessionProgram() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // One command per line. A short write fails the assertion, which returns only from Send, but the
  // test is still marked failed.
  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The states printed so far, one JSON object each.
  std::vector<Json> States() const {
    std::vector<Json> out;
    // A missing output file reads as empty, which gives no states.
    std::string text = base::ReadFile(out_path_).value_or("");
    // Only complete lines: the last one may still be being written.
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(Json::parse(text.substr(start, nl - start), nullptr, false));
    return out;
  }
  // Waits for a state printed after the first `after` ones that satisfies
  // pred; its index, or -1.
  int WaitState(size_t after, const std::function<bool(const Json&)>& pred, std::chrono::seconds limit) const {
    // The whole file is read again on each 50 ms poll. With after = 5 and seven states, only
    // indexes 5 and 6 are tested.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto states = States();
      for (size_t i = after; i < states.size(); ++i)
        if (pred(states[i])) return static_cast<int>(i);
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  // Reads stderr from its file at call time, so the text grows while the child runs.
  std::string Err() const { return base::ReadFile(err_path_).value_or(""); }
  std::string Out() const { return base::ReadFile(out_path_).value_or(""); }
  // The exit code once it ended within limit; -1 otherwise.
  int WaitExit(std::chrono::seconds limit) {
    // Polls with WNOHANG until the child ends or the deadline passes.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as reaped so the destructor does not signal a pid that may already be
        // reused.
        exited_ = true;
        // A death by signal maps to 128 plus the signal number, so SIGKILL gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

 private:
  // Files the child writes. They are read again on every query and never held open here.
  std::string out_path_, err_path_;
  // Stays -1 when pipe creation fails, and the destructor checks for that.
  pid_t pid_ = -1;
  // The write end of the child's stdin, or -1.
  int stdin_ = -1;
  // Set only by WaitExit once waitpid has reaped the child.
  bool exited_ = false;
};

// The phase is copied into the lambda. A state without a phase compares as "" and never matches.
std::function<bool(const Json&)> PhaseIs(std::string phase) {
  return [phase](const Json& s) { return s.value("phase", "") == phase; };
}

// A pid that is already gone returns true at once. The deadline is checked only after a live
// result, so the last check can be one poll late.
bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (launcher::IsPIDAlive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

using desktopapptest::PortFreeWithin;
using desktopapptest::PortLock;

TEST(DesktopSession, SignInConnectReconnectLinkPauseAndStop) {
  // Serialises the tests that need the fixed daemon port, waiting up to three minutes for the
  // lock.
  PortLock lock(180s);
  ASSERT_TRUE(lock.held()) << "another test kept port 27384 for three minutes";
  ASSERT_TRUE(PortFreeWithin(27384, 30s)) << "something else listens on 127.0.0.1:27384";
  // CORUND_PEERS_DIR overrides the default folder where Chromium's driver package is looked up.
  const char* peers_env = std::getenv("CORUND_PEERS_DIR");
  std::string peers = peers_env ? peers_env : "/var/cache/corund-peers";
  if (!base::FileExists("/usr/bin/chromium") ||
      !base::FileExists(peers + "/playwright/node_modules/playwright-core/package.json"))
    GTEST_SKIP() << "Chromium or playwright-core is not installed (scripts/setup installs both)";
  // The host comes paired with its OpenID Connect issuer for the browser sign-in.
  auto pair = testhost::StartHostWithIssuer();
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  testhost::TestHost& host = *pair->host;
  testhost::DesktopAPI api(host);
  // Bootstrap tells the session which client ID and scopes to request.
  api.ServeBootstrap("kelvane-desktop", {"openid", "offline_access", "profile", "email"});
  api.ServeAccount("ada@example.com");
  // The provider accepts the same client ID that bootstrap advertised.
  pair->oidc->SetClientID("kelvane-desktop");
  // Another computer's main session is not this computer's workspace.
  api.ListForeignMainSession(std::string(64, 'e'), "project-other");
  TempHome home, scratch;
  // A minimal environment. The file keychain keeps tokens inside the temporary home.
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"HOME", home.path()},
                                            {"KELVANE_KEYCHAIN_BACKEND", "file"},
                                            {"KELVANE_TEST_HOST_URL", host.URL()},
                                            {"CORUND_PEERS_DIR", peers}};
  // The session opens sign-in pages by running `node` with this script, which drives headless
  // Chromium.
  std::string opener = std::string(std::getenv("CORUND_SOURCE_DIR")) + "/tests/desktop/chromium_open.cjs";
  SessionProgram p({"node", opener}, env, scratch.path());
  // The pid file lives in the state folder keyed by host URL and project-1. A missing or
  // unreadable file yields 0.
  auto daemon_pid = [&] {
    std::string dir = home / (".kelvane/corunds/" + launcher::SanitizeKey(host.URL(), "project-1"));
    return static_cast<pid_t>(std::atoi(base::ReadFile(dir + "/corund.pid").value_or("0").c_str()));
  };

  // The session reports signed-out before it accepts the sign-in command.
  ASSERT_GE(p.WaitState(0, PhaseIs("signed-out"), 30s), 0) << p.Out() << p.Err();
  p.Send("sign-in");
  int at = p.WaitState(0, [](const Json& s) { return s.value("status", "") == "Connected \u00b7 My workspace"; }, 120s);
  ASSERT_GE(at, 0) << p.Out() << p.Err();
  // The index stays valid because States only grows between calls.
  Json running = p.States()[static_cast<size_t>(at)];
  EXPECT_EQ(running["phase"], "running");
  EXPECT_EQ(running["account"], "ada@example.com");
  EXPECT_EQ(running["workspaceId"], "project-1");
  EXPECT_EQ(running["workspace"], "My workspace");
  EXPECT_EQ(running["startAtLogin"], true);
  EXPECT_FALSE(running.contains("error")) << running.dump();
  // Collapses runs of the same phase, so starting, starting, signed-out becomes starting,
  // signed-out.
  std::vector<std::string> phases;
  for (const auto& s : p.States())
    if (phases.empty() || phases.back() != s["phase"]) phases.push_back(s["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"starting", "signed-out", "signing-in", "connecting", "running"}))
      << p.Out();
  // Exactly one workspace was created, named "My workspace".
  EXPECT_EQ(api.CreatedProjects(), (std::vector<std::string>{"My workspace"}));
  pid_t first = daemon_pid();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(launcher::IsPIDAlive(first));

  // The daemon killed outright: reconnecting, then running again with a new one.
  size_t seen = p.States().size();
  ::kill(first, SIGKILL);
  // Only states after seen count, so the earlier running state cannot satisfy the wait.
  int reconnecting = p.WaitState(seen, PhaseIs("reconnecting"), 30s);
  ASSERT_GE(reconnecting, 0) << p.Out() << p.Err();
  // Running is searched from the reconnecting index, so it must follow the reconnect.
  ASSERT_GE(p.WaitState(static_cast<size_t>(reconnecting), PhaseIs("running"), 60s), 0) << p.Out() << p.Err();
  pid_t second = daemon_pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(launcher::IsPIDAlive(second));

  // A link for the running workspace: announced, no restart.
  size_t tickets = api.MintedTickets().size();
  // Notices are looked for only among states printed after the link is sent.
  seen = p.States().size();
  // The link names the workspace that is already running.
  p.Send("link kelvane://CONNECT/?workspace=project-1");
  ASSERT_GE(p.WaitState(seen, [](const Json& s) { return s.value("notice", "") == "Connected to My workspace"; }, 10s),
            0)
      << p.Out();
  // A grace period, so a late ticket or restart would show up in the checks below.
  std::this_thread::sleep_for(500ms);
  // No new ticket minted means the session did not reconnect for the link.
  EXPECT_EQ(api.MintedTickets().size(), tickets);
  EXPECT_EQ(daemon_pid(), second);
  EXPECT_TRUE(launcher::IsPIDAlive(second));

  // Paused: no daemon left.
  seen = p.States().size();
  // Pause must stop the daemon as well as change the phase.
  p.Send("pause");
  at = p.WaitState(seen, PhaseIs("paused"), 30s);
  ASSERT_GE(at, 0) << p.Out() << p.Err();
  // Index from WaitState, as above.
  EXPECT_EQ(p.States()[static_cast<size_t>(at)]["status"], "Paused \u00b7 My workspace");
  // The paused daemon is expected to have exited within five seconds.
  EXPECT_TRUE(GoneWithin(second, 5s));

  // Resumed while the host holds the session back: the daemon runs, the
  // phase stays "connecting" until the host lists the session online.
  api.HoldSessionsBack(true);
  // Phases are looked for only among states printed after resume is sent.
  seen = p.States().size();
  p.Send("resume");
  // Connecting is expected here while the host holds the session back.
  ASSERT_GE(p.WaitState(seen, PhaseIs("connecting"), 30s), 0) << p.Out() << p.Err();
  auto end = std::chrono::steady_clock::now() + 30s;
  pid_t third = 0;
  // Waits until the pid file names a live process other than second, which covers a stale file and
  // a missing one (0).
  while (std::chrono::steady_clock::now() < end && (third == second || third <= 0 || !launcher::IsPIDAlive(third))) {
    std::this_thread::sleep_for(100ms);
    third = daemon_pid();
  }
  ASSERT_NE(third, second);
  ASSERT_TRUE(launcher::IsPIDAlive(third));
  // Three seconds of hold. The newest state must still be connecting.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(p.States().back()["phase"], "connecting") << p.Out();
  api.HoldSessionsBack(false);
  // Searching from seen works because running cannot appear until the hold is lifted.
  ASSERT_GE(p.WaitState(seen, PhaseIs("running"), 30s), 0) << p.Out() << p.Err();
  // Resuming reused the workspace instead of creating another.
  EXPECT_EQ(api.CreatedProjects().size(), 1u);

  // Stopped: the program ends and takes its daemon with it.
  p.Send("stop");
  // Stop must end the program with code 0.
  EXPECT_EQ(p.WaitExit(30s), 0) << p.Err();
  // The daemon started on resume must exit along with the program.
  EXPECT_TRUE(GoneWithin(third, 5s));
}

}  // namespace
