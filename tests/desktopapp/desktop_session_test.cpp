// The real desktop as a user meets it: a temporary home, the test host with
// its OpenID Connect provider, xdg-open with $BROWSER set to headless
// Chromium for the sign-in page, a recording chromium as the window, and
// the real corund of this build as the daemon on its fixed port 27384.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "desktop/background.h"
#include "desktop/run_program.h"
#include "desktopapp/fake_notifications.h"
#include "desktopapp/fake_portal.h"
#include "desktopapp/fake_tray_host.h"
#include "desktopapp/port_lock.h"
#include "desktopapp/private_bus.h"
#include "desktopapp/shell_client.h"
#include "desktopapp/x_screen.h"
#include "global/real_claude.h"
#include "identity/sealing.h"
#include "launcher/process_checks.h"
#include "launcher/state_dir.h"
#include "testhost/desktop_api.h"
#include "testhost/messages_api.h"
#include "testhost/oidc_provider.h"
#include "testutil/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using desktopapptest::PortFreeWithin;
using desktopapptest::PortLock;

bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (launcher::IsPIDAlive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string Desktop() { return std::string(std::getenv("CORUND_BINARY_DIR")) + "/src/desktopapp/desktop"; }

// What each test here signs in against: a private session bus with a tray
// host on it, and the test host with its OpenID Connect issuer, whose
// bootstrap names the desktop's client and whose /api/me answers Ada.
struct SignInPeers {
  SignInPeers() {
    if (bus.Address().empty()) {
      error = "no dbus-daemon";
      return;
    }
    auto started = testhost::StartHostWithIssuer();
    if (!started.ok()) {
      error = started.error().Message();
      return;
    }
    pair = std::move(*started);
    api = std::make_unique<testhost::DesktopAPI>(*pair.host);
    api->ServeBootstrap("kelvane-desktop", {"openid", "offline_access", "profile", "email"});
    api->ServeAccount("ada@example.com");
    pair.oidc->SetClientID("kelvane-desktop");
    auto host = desktopapptest::FakeTrayHost::Start(bus.Address());
    if (!host.ok()) {
      error = host.error().Message();
      return;
    }
    tray = std::move(*host);
  }

  desktopapptest::PrivateBus bus;
  testhost::HostWithIssuer pair;
  std::unique_ptr<testhost::DesktopAPI> api;
  std::unique_ptr<desktopapptest::FakeTrayHost> tray;
  std::string error;  // why they did not start; empty when they did
};

// Children of pid that ended and were never collected.
std::vector<pid_t> ZombieChildren(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto stat = base::ReadFile(e.path().string() + "/stat");
    if (!stat.ok() || stat->rfind(')') == std::string::npos) continue;
    std::istringstream rest(stat->substr(stat->rfind(')') + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == pid) out.push_back(std::atoi(e.path().filename().c_str()));
  }
  return out;
}

// The session's State as the page's State call answers it.
base::json::Value StateOf(const desktopapptest::ShellClient& page) {
  std::string body = desktopapptest::Body(page.Call("kelvane/desktop/services.SessionService.State"));
  auto v = base::json::Parse(body);
  if (!v.ok() || !v->contains("result")) return base::json::Value::object();
  return (*v)["result"];
}

bool WaitState(const desktopapptest::ShellClient& page, const std::function<bool(const base::json::Value&)>& pred,
               std::chrono::seconds limit, base::json::Value* last) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    *last = StateOf(page);
    if (pred(*last)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
}

// Claude Code asked to write `notes` in the run "run-ask", with the host's
// question routes left pending so that the Write waits on the user;
// `question_file` is the question the daemon then writes under its
// approvals folder.
void InvokeAWriteThatWaits(testhost::TestHost& host, testhost::MessagesAPI& model, const std::string& notes,
                           const std::string& state_dir, std::string& question_file) {
  host.Script("POST", "/api/chat/channels/{channel}/agent-question-ask", testhost::Response::Json(200, {}));
  host.Script("GET", "/api/chat/channels/{channel}/agent-question-await",
              testhost::Response::Json(200, {{"status", "pending"}}));
  host.ScriptAgentReplies(200, "m-1");
  ASSERT_TRUE(host.WaitConnection([](const testhost::Connection& c) { return c.attested; }, 60s));
  model.Push(testhost::MessagesAPI::ToolTurn("Write", {{"file_path", notes}, {"content", "notes\n"}}));
  model.Push(testhost::MessagesAPI::TextTurn("Done."));
  ASSERT_TRUE(host.SendFrame("global_agent.invoke", {{"runId", "run-ask"},
                                                     {"globalAgentId", "agent-1"},
                                                     {"globalAgentName", "Ada"},
                                                     {"channelId", "33333333-3333-4333-8333-333333333333"},
                                                     {"messageId", "msg-1"},
                                                     {"userContent", "Write the notes."},
                                                     {"providerId", ""},
                                                     {"baseUrl", ""},
                                                     {"modelId", ""},
                                                     {"apiKeyEnv", ""},
                                                     {"runtime", "claude_code"},
                                                     {"systemPrompt", ""},
                                                     {"tools", testhost::Json::array()}}));
  const std::string approvals = state_dir + "/approvals";
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (question_file.empty() && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(approvals, ec))
      if (e.path().extension() == ".json") question_file = e.path().string();
    if (question_file.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(question_file.empty()) << base::ReadFile(state_dir + "/corund.log").value_or("");
}

TEST(DesktopSession, SignsInRunsTheDaemonTakesALinkAndQuitsWithIt) {
  PortLock lock(180s);
  ASSERT_TRUE(lock.held()) << "another test kept port 27384 for three minutes";
  ASSERT_TRUE(PortFreeWithin(27384, 30s)) << "something else listens on 127.0.0.1:27384";
  const char* peers_env = std::getenv("CORUND_PEERS_DIR");
  std::string peers = peers_env ? peers_env : "/var/cache/corund-peers";
  if (!base::FileExists("/usr/bin/chromium") ||
      !base::FileExists(peers + "/playwright/node_modules/playwright-core/package.json"))
    GTEST_SKIP() << "Chromium or playwright-core is not installed (scripts/setup installs both)";
  SignInPeers signin;
  ASSERT_TRUE(signin.error.empty()) << signin.error;
  testhost::TestHost& host = *signin.pair.host;
  const desktopapptest::PrivateBus& bus = signin.bus;
  auto& tray = signin.tray;
  auto notifications = desktopapptest::FakeNotifications::Start(bus.Address());
  ASSERT_TRUE(notifications.ok()) << notifications.error().Message();
  const bool claude = ::access(globaltest::RealClaude().c_str(), X_OK) == 0;

  testutil::TempDir dir;
  for (const char* d : {"bin", "run", "data", "config", "cache", "home"})
    ASSERT_FALSE(base::MkdirAll(dir.path() + "/" + d, 0700));
  std::string windows = dir.path() + "/windows";
  ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/bin/chromium",
                                     "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + windows + "'\n", 0755));
  std::string opener = std::string(std::getenv("CORUND_SOURCE_DIR")) + "/tests/desktop/chromium_open.cjs";
  std::string path = dir.path() + "/bin:/usr/bin:/bin";
  if (claude) path = std::filesystem::path(globaltest::RealClaude()).parent_path().string() + ":" + path;
  // Edits need the user's answer; Claude Code finds the loopback model
  // through its settings, in its configuration and in the project (the
  // home folder, the desktop's project root).
  const std::string home = dir.path() + "/home";
  ASSERT_FALSE(base::MkdirAll(home + "/.kelvane"));
  ASSERT_FALSE(base::WriteFileAtomic(home + "/.kelvane/permissions.json", R"({"actions":{"edit":"ask"}})"));
  testhost::Json claude_settings = {{"env", {{"ANTHROPIC_BASE_URL", host.URL()}, {"ANTHROPIC_API_KEY", "dummy"}}}};
  for (const std::string& d : {dir.path() + "/claude", home + "/.claude"}) {
    ASSERT_FALSE(base::MkdirAll(d));
    ASSERT_FALSE(base::WriteFileAtomic(d + (d == home + "/.claude" ? "/settings.local.json" : "/settings.json"),
                                       claude_settings.dump()));
  }
  std::map<std::string, std::string> env = {{"PATH", path},
                                            {"CLAUDE_CONFIG_DIR", dir.path() + "/claude"},
                                            {"DISABLE_AUTOUPDATER", "1"},
                                            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                            {"HOME", dir.path() + "/home"},
                                            {"XDG_RUNTIME_DIR", dir.path() + "/run"},
                                            {"XDG_DATA_HOME", dir.path() + "/data"},
                                            {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                            {"XDG_CACHE_HOME", dir.path() + "/cache"},
                                            {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                                            {"BROWSER", "/usr/bin/node " + opener},
                                            {"CORUND_PEERS_DIR", peers},
                                            {"KELVANE_KEYCHAIN_BACKEND", "file"},
                                            {"KELVANE_TEST_HOST_URL", host.URL()}};
  desktoptest::Background desktop = desktoptest::StartBackground(Desktop(), {}, env, dir.path() + "/desktop.out");
  auto end = std::chrono::steady_clock::now() + 20s;
  std::string first_window;
  while (first_window.empty() && std::chrono::steady_clock::now() < end) {
    first_window = base::ReadFile(windows).value_or("");
    std::this_thread::sleep_for(50ms);
  }
  desktopapptest::ShellClient page;
  ASSERT_TRUE(page.Enter(desktopapptest::LaunchURLOf(first_window))) << first_window << desktop.Out();

  base::json::Value state;
  ASSERT_TRUE(WaitState(page, [](const auto& s) { return s.value("phase", "") == "signed-out"; }, 30s, &state))
      << state.dump() << desktop.Out();
  // A request without the cookie is refused.
  EXPECT_EQ(desktopapptest::Status(desktopapptest::Send(
                page.port(), "POST /shell/call HTTP/1.1\r\nHost: " + page.host() +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")),
            403);

  // Sign-in: the page opens through xdg-open in the test's browser.
  EXPECT_EQ(desktopapptest::Body(page.Call("kelvane/desktop/services.SessionService.SignIn")), "{\"result\":null}");
  ASSERT_TRUE(WaitState(page, [](const auto& s) { return s.value("status", "") == "Connected \u00b7 My workspace"; },
                        120s, &state))
      << state.dump() << desktop.Out();
  EXPECT_EQ(state["account"], "ada@example.com");
  std::string state_dir =
      dir.path() + "/home/.kelvane/corunds/" + launcher::SanitizeKey(host.URL(), "project-1");
  pid_t daemon = std::atoi(base::ReadFile(state_dir + "/corund.pid").value_or("0").c_str());
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(launcher::IsPIDAlive(daemon));
  // The tray, read over the bus as a panel reads it, says the same.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (tray->Tooltip() != "Kelvane \u2014 Connected \u00b7 My workspace" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tray->Tooltip(), "Kelvane \u2014 Connected \u00b7 My workspace");
  EXPECT_EQ(tray->Menu().at(0).label, "Connected \u00b7 My workspace");

  if (claude) {
    // Claude Code's Write waits on the user: a notification, then the
    // page's answer lets it happen.
    testhost::MessagesAPI model(host);
    const std::string notes = home + "/notes.txt";
    // The question file appears, and the notification follows within the
    // watcher's second.
    std::string question_file;
    InvokeAWriteThatWaits(host, model, notes, state_dir, question_file);
    if (HasFatalFailure()) return;
    auto seen = std::chrono::steady_clock::now();
    while ((*notifications)->Received().empty() && std::chrono::steady_clock::now() < seen + 5s)
      std::this_thread::sleep_for(20ms);
    auto took = std::chrono::steady_clock::now() - seen;
    ASSERT_EQ((*notifications)->Received().size(), 1u) << desktop.Out();
    EXPECT_LE(took, 1500ms);  // the watcher's one-second round, and the bus
    auto note = (*notifications)->Received()[0];
    EXPECT_NE(note.title.find(" needs your OK"), std::string::npos) << note.title;
    EXPECT_TRUE(base::HasPrefix(note.body, "Wants to ")) << note.body;
    EXPECT_TRUE(base::HasSuffix(note.body, ". Open Kelvane to allow or deny, or answer in the chat.")) << note.body;
    std::string id = std::filesystem::path(question_file).stem().string();
    EXPECT_FALSE(base::FileExists(notes));

    EXPECT_EQ(desktopapptest::Body(page.Call("kelvane/desktop/services.SettingsService.AnswerApproval",
                                             "[\"" + id + "\",\"Once\"]")),
              R"({"error":"permissions: bad answer"})");
    EXPECT_EQ(desktopapptest::Body(page.Call("kelvane/desktop/services.SettingsService.AnswerApproval",
                                             "[\"" + id + "\",\"once\"]")),
              R"({"result":null})");
    auto close = host.WaitFrame(
        [](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == "run-ask"; },
        120s);
    ASSERT_TRUE(close) << base::ReadFile(state_dir + "/corund.log").value_or("");
    EXPECT_EQ(close->payload["status"], "succeeded");
    EXPECT_EQ(base::ReadFile(notes).value_or(""), "notes\n");
  }

  // A later start with a connect link for the running workspace: announced.
  desktoptest::Outcome link = desktoptest::RunProgram({Desktop(), "kelvane://connect?workspace=project-1"}, env, dir.path());
  EXPECT_EQ(link.code, 0) << link.err;
  ASSERT_TRUE(WaitState(page, [](const auto& s) { return s.value("notice", "") == "Connected to My workspace"; }, 10s,
                        &state))
      << state.dump();

  // --quit: the instance stops its daemon and ends, both with exit 0.
  desktoptest::Outcome quit = desktoptest::RunProgram({Desktop(), "--quit"}, env, dir.path());
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_EQ(desktop.Wait(), 0) << desktop.Out();
  EXPECT_TRUE(GoneWithin(daemon, 5s));
}

}  // namespace

namespace {

std::string HexSha256(const std::string& bytes) { return base::HexEncode(identity::sealing::Sha256(bytes)); }

// The page as the user meets it, in Debian's Chromium driven by
// playwright-core (tests/desktopapp/page_scenarios.cjs), each scenario on a
// launch URL of its own: signed out, signing in (the browser held until the
// page has shown it), running with the real corund, a question of the real
// Claude Code answered from its card, a denied one, the permissions and the
// settings screens, pause and sign-out. Screenshots of each in both themes
// go to the build folder.
TEST(DesktopPage, SignInAnswerEditAndSettingsInChromium) {
  PortLock lock(180s);
  ASSERT_TRUE(lock.held()) << "another test kept port 27384 for three minutes";
  ASSERT_TRUE(PortFreeWithin(27384, 30s)) << "something else listens on 127.0.0.1:27384";
  const char* peers_env = std::getenv("CORUND_PEERS_DIR");
  std::string peers = peers_env ? peers_env : "/var/cache/corund-peers";
  if (!base::FileExists("/usr/bin/chromium") ||
      !base::FileExists(peers + "/playwright/node_modules/playwright-core/package.json"))
    GTEST_SKIP() << "Chromium or playwright-core is not installed (scripts/setup installs both)";
  SignInPeers signin;
  ASSERT_TRUE(signin.error.empty()) << signin.error;
  testhost::TestHost& host = *signin.pair.host;
  testhost::DesktopAPI& api = *signin.api;
  const desktopapptest::PrivateBus& bus = signin.bus;
  const std::string installer = "#!/bin/sh\nexit 0\n";
  api.ServeInstaller(installer);
  // No newer version until the settings screen checks (a ready update
  // installs itself once no agent works, and the program quits for it).
  auto feed = [&](const std::string& version) {
    api.ServeFeed({{"version", version},
                   {"files",
                    {{"linux",
                      {{"name", "Kelvane-Setup-" + version},
                       {"url", api.InstallerURL()},
                       {"size", installer.size()},
                       {"sha256", HexSha256(installer)}}}}}});
  };
  feed("1.1.12");
  auto notifications = desktopapptest::FakeNotifications::Start(bus.Address());
  ASSERT_TRUE(notifications.ok()) << notifications.error().Message();
  auto portal = desktopapptest::FakePortal::Start(bus.Address());
  ASSERT_TRUE(portal.ok()) << portal.error().Message();
  const bool claude = ::access(globaltest::RealClaude().c_str(), X_OK) == 0;

  testutil::TempDir dir;
  for (const char* d : {"bin", "run", "data", "config", "cache", "home", "shared"})
    ASSERT_FALSE(base::MkdirAll(dir.path() + "/" + d, 0700));
  std::string windows = dir.path() + "/windows";
  ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/bin/chromium",
                                     "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + windows + "'\n", 0755));
  // The user's browser waits until the page has shown "Signing in…".
  const std::string go = dir.path() + "/go";
  std::string opener = std::string(std::getenv("CORUND_SOURCE_DIR")) + "/tests/desktop/chromium_open.cjs";
  ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/browser",
                                     "#!/bin/sh\nwhile [ ! -f '" + go + "' ]; do sleep 0.1; done\nexec /usr/bin/node '" +
                                         opener + "' \"$@\"\n",
                                     0755));
  std::string path = dir.path() + "/bin:/usr/bin:/bin";
  if (claude) path = std::filesystem::path(globaltest::RealClaude()).parent_path().string() + ":" + path;
  const std::string home = dir.path() + "/home";
  const std::string policy = home + "/.kelvane/permissions.json";
  ASSERT_FALSE(base::MkdirAll(home + "/.kelvane"));
  // Edits need the user's answer; an earlier answer allowed edits in ~/src.
  ASSERT_FALSE(base::WriteFileAtomic(
      policy, testhost::Json({{"actions", {{"edit", "ask"}}}, {"always", {{{"action", "edit"}, {"match", home + "/src"}}}}})
                  .dump()));
  testhost::Json claude_settings = {{"env", {{"ANTHROPIC_BASE_URL", host.URL()}, {"ANTHROPIC_API_KEY", "dummy"}}}};
  for (const std::string& d : {dir.path() + "/claude", home + "/.claude"}) {
    ASSERT_FALSE(base::MkdirAll(d));
    ASSERT_FALSE(base::WriteFileAtomic(d + (d == home + "/.claude" ? "/settings.local.json" : "/settings.json"),
                                       claude_settings.dump()));
  }
  std::map<std::string, std::string> env = {{"PATH", path},
                                            {"CLAUDE_CONFIG_DIR", dir.path() + "/claude"},
                                            {"DISABLE_AUTOUPDATER", "1"},
                                            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                            {"HOME", home},
                                            {"XDG_RUNTIME_DIR", dir.path() + "/run"},
                                            {"XDG_DATA_HOME", dir.path() + "/data"},
                                            {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                            {"XDG_CACHE_HOME", dir.path() + "/cache"},
                                            {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                                            {"BROWSER", dir.path() + "/browser"},
                                            {"CORUND_PEERS_DIR", peers},
                                            {"KELVANE_KEYCHAIN_BACKEND", "file"},
                                            {"KELVANE_TEST_HOST_URL", host.URL()},
                                            {"KELVANE_UPDATE_FEED", host.URL() + "/desktop/latest.json"}};
  desktoptest::Background desktop = desktoptest::StartBackground(Desktop(), {}, env, dir.path() + "/desktop.out");

  // A launch URL for the next page: the first window's, then one from each
  // later start (which shows the window again).
  size_t used = 0;
  auto next_url = [&]() -> std::string {
    auto lines = [&] {
      std::vector<std::string> out;
      std::string text = base::ReadFile(windows).value_or("");
      for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
      return out;
    };
    if (used > 0 && desktoptest::RunProgram({Desktop()}, env, dir.path()).code != 0) return "";
    auto end = std::chrono::steady_clock::now() + 20s;
    while (lines().size() <= used && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    auto all = lines();
    if (all.size() <= used) return "";
    return desktopapptest::LaunchURLOf(all[used++]);
  };
  const std::string shots = std::string(std::getenv("CORUND_BINARY_DIR")) + "/desktop-page-screenshots";
  auto scenario = [&](const std::string& name, testhost::Json params) {
    std::string url = next_url();
    if (url.empty()) return ::testing::AssertionFailure() << name << ": no window opened\n" << desktop.Out();
    params["shots"] = shots;
    desktoptest::Outcome o = desktoptest::RunProgram(
        {"/usr/bin/node", std::string(std::getenv("CORUND_SOURCE_DIR")) + "/tests/desktopapp/page_scenarios.cjs", name,
         url, params.dump()},
        {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path()}, {"CORUND_PEERS_DIR", peers}}, dir.path());
    if (o.code != 0) return ::testing::AssertionFailure() << o.err << o.out << "\n" << desktop.Out();
    return ::testing::AssertionSuccess();
  };

  ASSERT_TRUE(scenario("signin", {{"go", go}}));
  std::string state_dir = home + "/.kelvane/corunds/" + launcher::SanitizeKey(host.URL(), "project-1");
  pid_t daemon = std::atoi(base::ReadFile(state_dir + "/corund.pid").value_or("0").c_str());
  ASSERT_GT(daemon, 0);

  if (claude) {
    // Claude Code's Write waits on the user; the card's "Allow once" lets it happen.
    testhost::MessagesAPI model(host);
    const std::string notes = home + "/notes.txt";
    std::string approvals = state_dir + "/approvals";
    std::string question_file;
    InvokeAWriteThatWaits(host, model, notes, state_dir, question_file);
    if (HasFatalFailure()) return;
    std::string question = base::ReadFile(question_file).value_or("");
    std::string id = std::filesystem::path(question_file).stem().string();
    // In the dark theme, as the permissions below (the rest runs in the light one).
    EXPECT_TRUE(scenario("approve", {{"scheme", "dark"}}));
    auto close = host.WaitFrame(
        [](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == "run-ask"; },
        120s);
    ASSERT_TRUE(close) << base::ReadFile(state_dir + "/corund.log").value_or("");
    EXPECT_EQ(close->payload["status"], "succeeded");
    EXPECT_EQ(base::ReadFile(notes).value_or(""), "notes\n");

    // The same question under another id, which nobody waits on: "Deny"
    // writes its answer file.
    for (size_t at; (at = question.find(id)) != std::string::npos;) question.replace(at, id.size(), "q-deny");
    ASSERT_FALSE(base::WriteFileAtomic(approvals + "/q-deny.json", question));
    EXPECT_TRUE(scenario("deny", {{"answer", approvals + "/q-deny.answer"}, {"scheme", "dark"}}));
  }

  const std::string shared = dir.path() + "/shared";
  (*portal)->Answer(0, "file://" + shared);
  EXPECT_TRUE(scenario("permissions", {{"permissions", policy}, {"folder", shared}, {"scheme", "dark"}}));
  EXPECT_TRUE(scenario("pause", {}));
  EXPECT_TRUE(scenario("signout", {{"account", "ada@example.com"}}));
  EXPECT_TRUE(GoneWithin(daemon, 20s));
  // Last: an update that becomes ready installs itself within half a minute
  // once no agent works, and the program quits for it.
  feed("1.2.0");
  EXPECT_TRUE(scenario("settings", {{"autostart", dir.path() + "/config/autostart/kelvane.desktop"}}));

  desktoptest::Outcome quit = desktoptest::RunProgram({Desktop(), "--quit"}, env, dir.path());
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_EQ(desktop.Wait(), 0) << desktop.Out();
}

}  // namespace

namespace {

// The desktop among the user's other programs, on a screen with a window
// manager: the browser it opened for sign-in (closed until then) is the
// user's and outlives it; a daemon a killed desktop left behind is taken
// back by the next one, never waited on as a terminal's; Pause and sign-out
// stop daemons of both kinds, and leave no zombie behind.
TEST(DesktopSession, TheBrowserOutlivesItAndAKilledDesktopTakesItsDaemonBack) {
  PortLock lock(180s);
  ASSERT_TRUE(lock.held()) << "another test kept port 27384 for three minutes";
  ASSERT_TRUE(PortFreeWithin(27384, 30s)) << "something else listens on 127.0.0.1:27384";
  if (!base::FileExists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed (scripts/setup installs it)";
  testutil::TempDir dir;
  for (const char* d : {"bin", "run", "data", "config", "cache", "home", "screen"})
    ASSERT_FALSE(base::MkdirAll(dir.path() + "/" + d, 0700));
  desktopapptest::XScreen screen(dir.path() + "/screen");
  if (!screen.Missing().empty()) GTEST_SKIP() << screen.Missing() << " is not installed (scripts/setup installs it)";
  ASSERT_TRUE(screen.Ready()) << "Xvfb and openbox did not come up";
  SignInPeers signin;
  ASSERT_TRUE(signin.error.empty()) << signin.error;
  testhost::TestHost& host = *signin.pair.host;
  const desktopapptest::PrivateBus& bus = signin.bus;

  // The window records its launches; the user's browser is the real
  // Chromium on the screen, started by xdg-open for the sign-in page.
  std::string windows = dir.path() + "/windows";
  ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/bin/chromium",
                                     "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + windows + "'\n", 0755));
  const std::string browser_pid = dir.path() + "/browser.pid";
  ASSERT_FALSE(base::WriteFileAtomic(
      dir.path() + "/browser",
      "#!/bin/sh\necho $$ > '" + browser_pid + "'\nexec /usr/bin/chromium --no-sandbox --disable-gpu "
      "--disable-dev-shm-usage --no-first-run --no-default-browser-check --password-store=basic "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir='" +
          dir.path() + "/browser-profile' \"$1\"\n",
      0755));
  // It is the user's default browser, as xdg-open finds one when a display is set.
  ASSERT_FALSE(base::MkdirAll(dir.path() + "/data/applications"));
  ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/data/applications/test-browser.desktop",
                                     "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + dir.path() +
                                         "/browser %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"));
  ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/config/mimeapps.list",
                                     "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                                     "x-scheme-handler/https=test-browser.desktop\n"));
  std::map<std::string, std::string> env = {{"PATH", dir.path() + "/bin:/usr/bin:/bin"},
                                            {"HOME", dir.path() + "/home"},
                                            {"XDG_RUNTIME_DIR", dir.path() + "/run"},
                                            {"XDG_DATA_HOME", dir.path() + "/data"},
                                            {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                            {"XDG_CACHE_HOME", dir.path() + "/cache"},
                                            {"DISPLAY", screen.Display()},
                                            {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                                            {"BROWSER", dir.path() + "/browser"},
                                            {"KELVANE_KEYCHAIN_BACKEND", "file"},
                                            {"KELVANE_TEST_HOST_URL", host.URL()}};
  const std::string state_dir =
      dir.path() + "/home/.kelvane/corunds/" + launcher::SanitizeKey(host.URL(), "project-1");
  auto daemon_pid = [&] { return static_cast<pid_t>(std::atoi(base::ReadFile(state_dir + "/corund.pid").value_or("0").c_str())); };
  // The page of the window the desktop opened last (each start or show records one).
  size_t seen = 0;
  auto next_page = [&](desktopapptest::ShellClient& page) {
    auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::vector<std::string> lines;
      std::istringstream text(base::ReadFile(windows).value_or(""));
      for (std::string l; std::getline(text, l);) lines.push_back(l);
      if (lines.size() > seen) {
        seen = lines.size();
        return page.Enter(desktopapptest::LaunchURLOf(lines.back()));
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
  };
  auto running = [](const auto& s) { return s.value("status", "") == "Connected \u00b7 My workspace"; };
  base::json::Value state;

  // Signed in with the browser closed: xdg-open starts it, detached.
  desktoptest::Background desktop = desktoptest::StartBackground(Desktop(), {}, env, dir.path() + "/desktop1.out");
  desktopapptest::ShellClient page;
  ASSERT_TRUE(next_page(page)) << desktop.Out();
  ASSERT_TRUE(WaitState(page, [](const auto& s) { return s.value("phase", "") == "signed-out"; }, 30s, &state))
      << state.dump() << desktop.Out();
  EXPECT_EQ(desktopapptest::Body(page.Call("kelvane/desktop/services.SessionService.SignIn")), "{\"result\":null}");
  ASSERT_TRUE(WaitState(page, running, 120s, &state)) << state.dump() << desktop.Out();
  pid_t browser = std::atoi(base::ReadFile(browser_pid).value_or("0").c_str());
  ASSERT_GT(browser, 0);
  struct EndsAtLast {  // the browser's whole group, however the test ends
    pid_t group;
    ~EndsAtLast() { ::killpg(group, SIGKILL); }
  } browser_group{::getpgid(browser)};
  pid_t first_daemon = daemon_pid();
  ASSERT_TRUE(launcher::IsPIDAlive(first_daemon));
  EXPECT_NE(::getsid(browser), ::getsid(desktop.pid));

  // Quit: the daemon goes, the browser and its window stay.
  EXPECT_EQ(desktoptest::RunProgram({Desktop(), "--quit"}, env, dir.path()).code, 0);
  EXPECT_EQ(desktop.Wait(), 0) << desktop.Out();
  EXPECT_TRUE(GoneWithin(first_daemon, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(launcher::IsPIDAlive(browser)) << "quitting ended the user's browser";
  EXPECT_TRUE(screen.WaitFor(
      [browser](const auto& s) {
        for (const auto& w : s.Windows())
          if (w.pid == browser) return true;
        return false;
      },
      10s));

  // A desktop killed outright leaves its daemon running; the next one takes
  // it back, connected, without a restart and never "from the terminal".
  desktop = desktoptest::StartBackground(Desktop(), {}, env, dir.path() + "/desktop2.out");
  ASSERT_TRUE(next_page(page)) << desktop.Out();
  ASSERT_TRUE(WaitState(page, running, 120s, &state)) << state.dump() << desktop.Out();
  pid_t left = daemon_pid();
  ASSERT_NE(left, first_daemon);
  ::kill(desktop.pid, SIGKILL);
  desktop.Wait();
  ASSERT_TRUE(launcher::IsPIDAlive(left));
  desktop = desktoptest::StartBackground(Desktop(), {}, env, dir.path() + "/desktop3.out");
  ASSERT_TRUE(next_page(page)) << desktop.Out();
  std::set<std::string> statuses;
  ASSERT_TRUE(WaitState(
      page,
      [&](const auto& s) {
        statuses.insert(s.value("status", ""));
        return s.value("status", "") == "Connected \u00b7 My workspace";
      },
      120s, &state))
      << state.dump() << desktop.Out();
  for (const auto& st : statuses) EXPECT_EQ(st.find("Running from the terminal"), std::string::npos) << st;
  EXPECT_EQ(daemon_pid(), left);
  EXPECT_TRUE(launcher::IsPIDAlive(left));

  // Pause stops the daemon taken back; resumed, the desktop starts its own,
  // and Pause and sign-out stop that one, each collected.
  auto call = [&](const char* method) {
    return desktopapptest::Body(page.Call(std::string("kelvane/desktop/services.SessionService.") + method));
  };
  EXPECT_EQ(call("Pause"), "{\"result\":null}");
  EXPECT_TRUE(GoneWithin(left, 20s)) << "Pause left the daemon it took back running";
  ASSERT_TRUE(WaitState(page, [](const auto& s) { return s.value("phase", "") == "paused"; }, 10s, &state)) << state.dump();
  for (const char* stop : {"Pause", "SignOut"}) {
    SCOPED_TRACE(stop);
    EXPECT_EQ(call("Resume"), "{\"result\":null}");
    ASSERT_TRUE(WaitState(page, running, 120s, &state)) << state.dump() << desktop.Out();
    pid_t own = daemon_pid();
    ASSERT_TRUE(launcher::IsPIDAlive(own));
    EXPECT_EQ(call(stop), "{\"result\":null}");
    EXPECT_TRUE(GoneWithin(own, 20s));
    std::this_thread::sleep_for(500ms);
    for (pid_t z : ZombieChildren(desktop.pid))
      ADD_FAILURE() << "a <defunct> child of the desktop: " << base::ReadFile("/proc/" + std::to_string(z) + "/comm").value_or("");
  }

  EXPECT_EQ(desktoptest::RunProgram({Desktop(), "--quit"}, env, dir.path()).code, 0);
  EXPECT_EQ(desktop.Wait(), 0) << desktop.Out();
  EXPECT_TRUE(launcher::IsPIDAlive(browser));
}

}  // namespace
