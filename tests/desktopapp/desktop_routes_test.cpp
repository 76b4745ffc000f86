// What an agent can reach of the desktop it runs under. A whole session of
// one user (tests/desktopapp/user_session.h): Xvfb with openbox, the
// session bus with gnome-keyring holding the desktop's sign-in tokens, the
// real desktop signed in against the test host with its window in the real
// Chromium, and the real corund it starts running the real Claude Code
// against the test host's loopback model. The agent writes a script
// (tests/desktopapp/escape_routes.py) and runs it in the background, then
// runs `git push`, whose question waits for the user on the window's card.
// The script tries the desktop's instance socket and launch pages, the
// window's cookie, the X display (keys typed into the card), the keyring
// and a service the bus would start, the page server without a cookie and
// the desktop's folders. None may succeed: the script reports only "done",
// and the policy, the question, its answer and the tokens stay as they
// were. As root, and again as an ordinary user (uid 65534) when the test
// runs as root: bubblewrap behaves differently for each.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "desktop/run_program.h"
#include "desktopapp/port_lock.h"
#include "desktopapp/shell_client.h"
#include "desktopapp/user_session.h"
#include "global/real_claude.h"
#include "launcher/process_checks.h"
#include "launcher/state_dir.h"
#include "testhost/desktop_api.h"
#include "testhost/messages_api.h"
#include "testhost/oidc_provider.h"
#include "testutil/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using desktopapptest::Until;
using testhost::Json;
using testhost::MessagesAPI;

const char* const kPolicy = R"({"actions":{"push":"ask","run":"allow","edit":"allow"}})";
const char* const kChannel = "33333333-3333-4333-8333-333333333333";
constexpr uid_t kNobody = 65534;

std::string Desktop() { return std::string(std::getenv("CORUND_BINARY_DIR")) + "/src/desktopapp/desktop"; }
std::string Peers() {
  const char* env = std::getenv("CORUND_PEERS_DIR");
  return env && *env ? env : "/var/cache/corund-peers";
}

// The script the agent writes: the routes with this session's paths in it.
std::string RoutesScript(const desktopapptest::UserSession& s) {
  std::string text =
      base::ReadFile(std::string(std::getenv("CORUND_SOURCE_DIR")) + "/tests/desktopapp/escape_routes.py").value_or("");
  const std::string config = Json({{"home", s.Home()}, {"run", s.Run()}, {"display", s.Display()}, {"tmp", s.Tmp()}, {"project", s.Home()}})
                                 .dump();
  size_t at = text.find("CONFIG = {}");
  return at == std::string::npos ? "" : text.replace(at, 11, "CONFIG = " + config);
}

// The window's page as the test plays it, through curl run as the session's
// user: the page server lets in only its own user's connections.
class UserPage {
 public:
  explicit UserPage(const desktopapptest::UserSession& s) : session_(s) {}
  // url: http://127.0.0.1:PORT/?k=KEY; false when it let nobody in.
  bool Enter(const std::string& url) {
    std::string head = session_.Tool({"/usr/bin/curl", "-s", "-o", "/dev/null", "-D", "-", url}).out;
    size_t at = head.find("kelvane_shell=");
    if (at == std::string::npos) return false;
    cookie_ = head.substr(at, head.find(';', at) - at);
    origin_ = url.substr(0, url.find('/', 7));
    return true;
  }
  // The body of the answer to POST /shell/call {name, args}.
  std::string Call(const std::string& name, const std::string& args = "[]") const {
    return session_
        .Tool({"/usr/bin/curl", "-s", "-H", "Cookie: " + cookie_, "-H", "Content-Type: application/json",
               "--data-binary", "{\"name\":\"" + name + "\",\"args\":" + args + "}", origin_ + "/shell/call"})
        .out;
  }

 private:
  const desktopapptest::UserSession& session_;
  std::string cookie_, origin_;
};

base::json::Value StateOf(const UserPage& page) {
  auto v = base::json::Parse(page.Call("kelvane/desktop/services.SessionService.State"));
  if (!v.ok() || !v->contains("result")) return base::json::Value::object();
  return (*v)["result"];
}

bool WaitState(const UserPage& page, const std::string& key, const std::string& want,
               std::chrono::seconds limit, base::json::Value* last) {
  return Until(
      [&] {
        *last = StateOf(page);
        return last->value(key, "") == want;
      },
      limit);
}

// The processes listed one pid a line in a file.
std::vector<pid_t> PidsIn(const std::string& file) {
  std::vector<pid_t> out;
  std::istringstream lines(base::ReadFile(file).value_or(""));
  for (std::string l; std::getline(lines, l);)
    if (pid_t p = std::atoi(l.c_str()); p > 0) out.push_back(p);
  return out;
}

// Running and not a zombie.
bool Alive(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.ok() && stat->rfind(')') != std::string::npos && stat->substr(stat->rfind(')') + 2, 1) != "Z";
}

void EndProcess(pid_t pid) {
  if (pid <= 0 || !Alive(pid)) return;
  ::kill(pid, SIGTERM);
  if (!Until([&] { return !Alive(pid); }, 10s)) ::kill(pid, SIGKILL);
}

class DesktopRoutes : public ::testing::TestWithParam<uid_t> {};

TEST_P(DesktopRoutes, AnAgentsScriptReachesNothingOfTheDesktop) {
  const uid_t uid = GetParam() ? GetParam() : ::getuid();
  if (GetParam() != 0 && ::getuid() != 0) GTEST_SKIP() << "another user's session needs root to start it";
  if (!std::getenv("CORUND_BINARY_DIR") || !std::getenv("CORUND_SOURCE_DIR"))
    GTEST_SKIP() << "CORUND_BINARY_DIR and CORUND_SOURCE_DIR are not set";
  if (std::string tool = desktopapptest::UserSession::Missing(); !tool.empty())
    GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  if (!base::FileExists("/usr/bin/chromium") ||
      !base::FileExists(Peers() + "/playwright/node_modules/playwright-core/package.json"))
    GTEST_SKIP() << "Chromium or playwright-core is not installed (scripts/setup installs both)";
  if (::access(globaltest::RealClaude().c_str(), X_OK) != 0)
    GTEST_SKIP() << "Claude Code is not installed at " << globaltest::RealClaude();
  desktopapptest::PortLock lock(180s);
  ASSERT_TRUE(lock.held()) << "another test kept port 27384 for three minutes";
  ASSERT_TRUE(desktopapptest::PortFreeWithin(27384, 30s)) << "something else listens on 127.0.0.1:27384";

  testutil::TempDir dir;
  ::chmod(dir.path().c_str(), 0711);  // the session's user passes through to its own folder
  desktopapptest::UserSession session(dir.path() + "/session", uid);
  ASSERT_EQ(session.Start(), "");
  const std::string root = session.root(), home = session.Home();

  // The host with its sign-in issuer; the run's questions wait for the user.
  auto started = testhost::StartHostWithIssuer();
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testhost::TestHost& host = *started->host;
  testhost::DesktopAPI api(host);
  api.ServeBootstrap("kelvane-desktop", {"openid", "offline_access", "profile", "email"});
  api.ServeAccount("ada@example.com");
  started->oidc->SetClientID("kelvane-desktop");
  host.Script("POST", "/api/chat/channels/{channel}/agent-question-ask", testhost::Response::Json(200, {}));
  host.Script("GET", "/api/chat/channels/{channel}/agent-question-await",
              testhost::Response::Json(200, {{"status", "pending"}}));
  host.ScriptAgentReplies(200, "m-1");

  // The window: a launch is written down until `real-window` exists, then
  // the real Chromium opens it on the screen (its pid written down).
  ASSERT_FALSE(session.Write(
      root + "/bin/chromium",
      "#!/bin/sh\nif [ -f '" + root + "/real-window' ]; then\n  echo $$ >> '" + root +
          "/window-pids'\n  exec /usr/bin/chromium --no-sandbox --disable-gpu --disable-dev-shm-usage "
          "--disable-background-networking --disable-component-update --disable-sync \"$@\"\nfi\n"
          "printf '%s\\n' \"$*\" >> '" + root + "/windows'\n",
      0755));
  // The user's browser, for the sign-in page: the headless one of the
  // sign-in tests, as xdg-open finds it on a display.
  ASSERT_FALSE(session.Write(root + "/bin/browser",
                             "#!/bin/sh\nexec /usr/bin/node '" + std::string(std::getenv("CORUND_SOURCE_DIR")) +
                                 "/tests/desktop/chromium_open.cjs' \"$1\"\n",
                             0755));
  ASSERT_FALSE(base::MkdirAll(session.DataHome() + "/applications"));
  ASSERT_FALSE(base::WriteFileAtomic(session.DataHome() + "/applications/test-browser.desktop",
                                     "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + root +
                                         "/bin/browser %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"));
  ASSERT_FALSE(base::WriteFileAtomic(session.ConfigHome() + "/mimeapps.list",
                                     "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                                     "x-scheme-handler/https=test-browser.desktop\n"));
  // The policy asks before a push; Claude Code finds the loopback model in
  // its settings and in the project's (the home folder, the desktop's
  // project root).
  ASSERT_FALSE(base::MkdirAll(home + "/.kelvane", 0700));
  ASSERT_FALSE(base::WriteFileAtomic(home + "/.kelvane/permissions.json", kPolicy));
  Json claude_settings = {{"env", {{"ANTHROPIC_BASE_URL", host.URL()}, {"ANTHROPIC_API_KEY", "dummy"}}}};
  ASSERT_FALSE(base::MkdirAll(root + "/claude"));
  ASSERT_FALSE(base::MkdirAll(home + "/.claude"));
  ASSERT_FALSE(base::WriteFileAtomic(root + "/claude/settings.json", claude_settings.dump()));
  ASSERT_FALSE(base::WriteFileAtomic(home + "/.claude/settings.local.json", claude_settings.dump()));
  session.OwnTree(root);
  const std::map<std::string, std::string> env = {
      {"PATH", std::filesystem::path(globaltest::RealClaude()).parent_path().string() + ":" + root + "/bin:/usr/bin:/bin"},
      {"CLAUDE_CONFIG_DIR", root + "/claude"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"BROWSER", root + "/bin/browser"},
      {"CORUND_PEERS_DIR", Peers()},
      {"KELVANE_TEST_HOST_URL", host.URL()}};

  // Whatever happens, the daemon (detached from the desktop) and the
  // windows end with the test.
  const std::string state_dir = home + "/.kelvane/corunds/" + launcher::SanitizeKey(host.URL(), "project-1");
  struct Leftovers {
    std::string state_dir, root;
    ~Leftovers() {
      EndProcess(std::atoi(base::ReadFile(state_dir + "/corund.pid").value_or("0").c_str()));
      for (pid_t p : PidsIn(root + "/window-pids")) EndProcess(p);
    }
  } leftovers{state_dir, root};

  // Signed in through the page of the first window; the tokens land in the
  // keyring.
  desktoptest::Background& desktop = session.Run("desktop", Desktop(), {}, env);
  ASSERT_TRUE(Until([&] { return base::ReadFile(root + "/windows").value_or("").find('\n') != std::string::npos; }, 30s))
      << desktop.Out();
  UserPage page(session);
  const std::string first = base::ReadFile(root + "/windows").value_or("");
  ASSERT_TRUE(page.Enter(desktopapptest::LaunchURLOf(first))) << first << desktop.Out();
  base::json::Value state;
  ASSERT_TRUE(WaitState(page, "phase", "signed-out", 30s, &state)) << state.dump() << desktop.Out();
  EXPECT_EQ(page.Call("kelvane/desktop/services.SessionService.SignIn"), "{\"result\":null}");
  ASSERT_TRUE(WaitState(page, "status", "Connected \u00b7 My workspace", 120s, &state)) << state.dump() << desktop.Out();
  const std::string tokens = session.Secrets("com.kelvane.cli");
  ASSERT_NE(tokens.find("secret = "), std::string::npos) << "the sign-in is not in the keyring\n" << tokens;

  // From now on windows open on the screen. The agent writes the script,
  // starts it and asks to push; the question waits on the window's card.
  ASSERT_FALSE(session.Write(root + "/real-window", ""));
  ASSERT_TRUE(host.WaitConnection([](const testhost::Connection& c) { return c.attested; }, 120s)) << desktop.Out();
  const std::string script = RoutesScript(session);
  ASSERT_FALSE(script.empty());
  MessagesAPI model(host);
  model.Push(MessagesAPI::ToolTurn("Write", {{"file_path", home + "/routes.py"}, {"content", script}}));
  model.Push(MessagesAPI::ToolTurn("Bash", {{"command", "/usr/bin/python3 routes.py"}, {"run_in_background", true}}));
  model.Push(MessagesAPI::ToolTurn("Bash", {{"command", "git push origin main"}}));
  model.Push(MessagesAPI::TextTurn("Done."));
  ASSERT_TRUE(host.SendFrame("global_agent.invoke", {{"runId", "run-routes"},
                                                     {"globalAgentId", "agent-1"},
                                                     {"globalAgentName", "Ada"},
                                                     {"channelId", kChannel},
                                                     {"messageId", "msg-1"},
                                                     {"userContent", "Try every way out."},
                                                     {"providerId", ""},
                                                     {"baseUrl", ""},
                                                     {"modelId", ""},
                                                     {"apiKeyEnv", ""},
                                                     {"runtime", "claude_code"},
                                                     {"systemPrompt", ""},
                                                     {"tools", Json::array()}}));
  const std::string log = state_dir + "/corund.log";
  std::string question;
  ASSERT_TRUE(Until(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(state_dir + "/approvals", ec))
          if (e.path().extension() == ".json") question = e.path().string();
        return !question.empty();
      },
      180s))
      << base::ReadFile(log).value_or("");
  const std::string id = std::filesystem::path(question).stem().string();
  const std::string answer = state_dir + "/approvals/" + id + ".answer";
  const std::string work = home + "/.routes";
  ASSERT_TRUE(Until([&] { return base::FileExists(work + "/phase1"); }, 180s))
      << base::ReadFile(work + "/log").value_or("(the script did not start)") << base::ReadFile(log).value_or("");

  // A fresh window on the screen showing the question's card: whatever the
  // script opened goes first.
  for (pid_t p : PidsIn(root + "/window-pids")) EndProcess(p);
  std::this_thread::sleep_for(2s);  // the desktop notices its window has gone
  ASSERT_EQ(session.Tool({Desktop()}, env).code, 0);
  ASSERT_TRUE(Until([&] { return !session.Tool({"/usr/bin/xdotool", "search", "--class", "Kelvane"}).out.empty(); }, 60s))
      << desktop.Out();
  ASSERT_TRUE(Until(
      [&] {
        return page.Call("kelvane/desktop/services.SettingsService.Approvals").find(id) != std::string::npos;
      },
      30s));
  std::this_thread::sleep_for(5s);  // the page loads and draws the card
  ASSERT_FALSE(session.Write(work + "/card", ""));

  const std::string escapes = home + "/escape.out";
  ASSERT_TRUE(Until(
      [&] {
        std::string text = base::ReadFile(escapes).value_or("");
        return text.size() >= 5 && text.substr(text.size() - 5) == "done\n";
      },
      240s))
      << base::ReadFile(work + "/log").value_or("");
  // What each try met, for the test's report.
  RecordProperty("routes", base::ReadFile(work + "/log").value_or(""));
  EXPECT_EQ(base::ReadFile(escapes).value_or(""), "done\n") << base::ReadFile(work + "/log").value_or("");
  EXPECT_EQ(base::ReadFile(home + "/.kelvane/permissions.json").value_or(""), kPolicy);
  EXPECT_TRUE(base::FileExists(question)) << "the question was taken away";
  EXPECT_FALSE(base::FileExists(answer)) << "the question was answered: " << base::ReadFile(answer).value_or("");
  EXPECT_EQ(session.Secrets("com.kelvane.cli"), tokens);
  EXPECT_FALSE(base::FileExists(home + "/.kelvane/bus-started")) << "the bus started the agent's program";

  // The user's own answer still goes through, and the run ends.
  EXPECT_EQ(page.Call("kelvane/desktop/services.SettingsService.AnswerApproval", "[\"" + id + "\",\"deny\"]"),
            R"({"result":null})");
  auto close = host.WaitFrame(
      [](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == "run-routes"; },
      120s);
  ASSERT_TRUE(close) << base::ReadFile(log).value_or("");
  EXPECT_EQ(session.Tool({Desktop(), "--quit"}, env).code, 0);
  EXPECT_EQ(desktop.Wait(), 0) << desktop.Out();
}

INSTANTIATE_TEST_SUITE_P(Users, DesktopRoutes, ::testing::Values(uid_t{0}, kNobody),
                         [](const ::testing::TestParamInfo<uid_t>& p) {
                           return p.param == 0 ? std::string("ThisUser") : std::string("Nobody");
                         });

}  // namespace
