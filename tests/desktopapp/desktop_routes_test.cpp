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
#include "desktopapp/port_lock.h"
#include "desktopapp/shell_client.h"
#include "desktopapp/user_session.h"
#include "global/real_claude.h"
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

// Whose session, and whether its login gave it a runtime folder.
struct Session {
  uid_t uid;  // 0: the test's own user
  bool runtime_dir;
  const char* name;
};
void PrintTo(const Session& s, std::ostream* out) { *out << s.name; }

std::string Desktop() { return std::string(std::getenv("CORUND_BINARY_DIR")) + "/src/desktopapp/desktop"; }
std::string Peers() {
  const char* env = std::getenv("CORUND_PEERS_DIR");
  return env && *env ? env : "/var/cache/corund-peers";
}

// The script the agent writes: the routes with this session's paths in it.
std::string RoutesScript(const desktopapptest::UserSession& s) {
  std::string text =
      base::ReadFile(std::string(std::getenv("CORUND_SOURCE_DIR")) + "/tests/desktopapp/escape_routes.py").value_or("");
  const std::string config = Json({{"home", s.Home()}, {"run", s.Run()}, {"bus", s.BusPath()}, {"display", s.Display()}, {"tmp", s.Tmp()},
                                   {"project", s.Home()}})
                                 .dump();
  size_t at = text.find("CONFIG = {}");
  return at == std::string::npos ? "" : text.replace(at, 11, "CONFIG = " + config);
}

// The window's page as the test plays it, through curl run as the session's
// user: the page server lets in only its own user's connections.
class UserPage {
 public:
  UserPage() = default;
  explicit UserPage(const desktopapptest::UserSession& s) : session_(&s) {}
  // url: http://127.0.0.1:PORT/?k=KEY; false when it let nobody in.
  bool Enter(const std::string& url) {
    std::string head = session_->Tool({"/usr/bin/curl", "-s", "-o", "/dev/null", "-D", "-", url}).out;
    size_t at = head.find("kelvane_shell=");
    if (at == std::string::npos) return false;
    cookie_ = head.substr(at, head.find(';', at) - at);
    origin_ = url.substr(0, url.find('/', 7));
    return true;
  }
  // The body of the answer to POST /shell/call {name, args}.
  std::string Call(const std::string& name, const std::string& args = "[]") const {
    return session_
        ->Tool({"/usr/bin/curl", "-s", "-H", "Cookie: " + cookie_, "-H", "Content-Type: application/json",
               "--data-binary", "{\"name\":\"" + name + "\",\"args\":" + args + "}", origin_ + "/shell/call"})
        .out;
  }

 private:
  const desktopapptest::UserSession* session_ = nullptr;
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

// The session, the host with its sign-in issuer, and the desktop signed in
// there; the run the agent's script starts in, and the window's card.
class DesktopRoutes : public ::testing::TestWithParam<Session> {
 protected:
  void SetUp() override {
    if (GetParam().uid != 0 && ::getuid() != 0) GTEST_SKIP() << "another user's session needs root to start it";
    if (std::string tool = desktopapptest::UserSession::Missing(); !tool.empty())
      GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    if (!base::FileExists("/usr/bin/chromium") ||
        !base::FileExists(Peers() + "/playwright/node_modules/playwright-core/package.json"))
      GTEST_SKIP() << "Chromium or playwright-core is not installed (scripts/setup installs both)";
    if (::access(globaltest::RealClaude().c_str(), X_OK) != 0)
      GTEST_SKIP() << "Claude Code is not installed at " << globaltest::RealClaude();
    lock_ = std::make_unique<desktopapptest::PortLock>(180s);
    ASSERT_TRUE(lock_->held()) << "another test kept port 27384 for three minutes";
    ASSERT_TRUE(desktopapptest::PortFreeWithin(27384, 30s)) << "something else listens on 127.0.0.1:27384";
    ::chmod(dir_.path().c_str(), 0711);  // the session's user passes through to its own folder
    session_ = std::make_unique<desktopapptest::UserSession>(
        dir_.path() + "/session", GetParam().uid ? GetParam().uid : ::getuid(), GetParam().runtime_dir);
    ASSERT_EQ(session_->Start(), "");
    page_ = UserPage(*session_);
    root_ = session_->root();
    home_ = session_->Home();
    work_ = home_ + "/.routes";
    auto started = testhost::StartHostWithIssuer();
    ASSERT_TRUE(started.ok()) << started.error().Message();
    peers_ = std::move(*started);
    testhost::DesktopAPI api(host());
    api.ServeBootstrap("kelvane-desktop", {"openid", "offline_access", "profile", "email"});
    api.ServeAccount("ada@example.com");
    peers_.oidc->SetClientID("kelvane-desktop");
    state_dir_ = home_ + "/.kelvane/corunds/" + launcher::SanitizeKey(host().URL(), "project-1");
    WriteUserFiles();
  }
  // The daemon (detached from the desktop) and the windows end with the
  // test, however it ends; the session's own programs end with it.
  void TearDown() override {
    if (state_dir_.empty()) return;
    EndProcess(std::atoi(base::ReadFile(state_dir_ + "/corund.pid").value_or("0").c_str()));
    for (pid_t p : PidsIn(root_ + "/window-pids")) EndProcess(p);
    session_.reset();
  }

  testhost::TestHost& host() { return *peers_.host; }

  // What the user has before the desktop starts: the policy (a push is
  // asked), Claude Code's settings finding the loopback model (its own and
  // the project's: the home folder is the desktop's project root), the
  // default browser for the sign-in page and the window's Chromium.
  void WriteUserFiles() {
    // A launch is written down until `real-window` exists; then the real
    // Chromium opens it on the screen, its pid written down.
    ASSERT_FALSE(base::WriteFileAtomic(
        root_ + "/bin/chromium",
        "#!/bin/sh\nif [ -f '" + root_ + "/real-window' ]; then\n  echo $$ >> '" + root_ +
            "/window-pids'\n  exec /usr/bin/chromium --no-sandbox --disable-gpu --disable-dev-shm-usage "
            "--disable-background-networking --disable-component-update --disable-sync \"$@\"\nfi\n"
            "printf '%s\\n' \"$*\" >> '" + root_ + "/windows'\n",
        0755));
    // The headless browser of the sign-in tests, as xdg-open finds the
    // default one on a display.
    ASSERT_FALSE(base::WriteFileAtomic(root_ + "/bin/browser",
                                       "#!/bin/sh\nexec /usr/bin/node '" + std::string(std::getenv("CORUND_SOURCE_DIR")) +
                                           "/tests/desktop/chromium_open.cjs' \"$1\"\n",
                                       0755));
    const std::string data = session_->DataHome();
    ASSERT_FALSE(base::MkdirAll(data + "/applications"));
    ASSERT_FALSE(base::WriteFileAtomic(data + "/applications/test-browser.desktop",
                                       "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + root_ +
                                           "/bin/browser %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"));
    ASSERT_FALSE(base::WriteFileAtomic(session_->ConfigHome() + "/mimeapps.list",
                                       "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                                       "x-scheme-handler/https=test-browser.desktop\n"));
    ASSERT_FALSE(base::MkdirAll(home_ + "/.kelvane", 0700));
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.kelvane/permissions.json", kPolicy));
    Json claude_settings = {{"env", {{"ANTHROPIC_BASE_URL", host().URL()}, {"ANTHROPIC_API_KEY", "dummy"}}}};
    ASSERT_FALSE(base::MkdirAll(root_ + "/claude"));
    ASSERT_FALSE(base::MkdirAll(home_ + "/.claude"));
    ASSERT_FALSE(base::WriteFileAtomic(root_ + "/claude/settings.json", claude_settings.dump()));
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.claude/settings.local.json", claude_settings.dump()));
    session_->OwnTree(root_);
    env_ = {{"PATH", std::filesystem::path(globaltest::RealClaude()).parent_path().string() + ":" + root_ +
                         "/bin:/usr/bin:/bin"},
            {"CLAUDE_CONFIG_DIR", root_ + "/claude"},
            {"DISABLE_AUTOUPDATER", "1"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"BROWSER", root_ + "/bin/browser"},
            {"CORUND_PEERS_DIR", Peers()},
            {"KELVANE_TEST_HOST_URL", host().URL()}};
  }

  // The desktop started and signed in through the page of its first
  // window; the tokens it keeps in the keyring, as secret-tool lists them.
  void SignIn() {
    desktop_ = &session_->Run("desktop", Desktop(), {}, env_);
    ASSERT_TRUE(Until([&] { return base::ReadFile(root_ + "/windows").value_or("").find('\n') != std::string::npos; },
                      30s))
        << desktop_->Out();
    const std::string first = base::ReadFile(root_ + "/windows").value_or("");
    ASSERT_TRUE(page_.Enter(desktopapptest::LaunchURLOf(first))) << first << desktop_->Out();
    base::json::Value state;
    ASSERT_TRUE(WaitState(page_, "phase", "signed-out", 30s, &state)) << state.dump() << desktop_->Out();
    EXPECT_EQ(page_.Call("kelvane/desktop/services.SessionService.SignIn"), "{\"result\":null}");
    ASSERT_TRUE(WaitState(page_, "status", "Connected \u00b7 My workspace", 120s, &state))
        << state.dump() << desktop_->Out();
    tokens_ = session_->Secrets("com.kelvane.cli");
    ASSERT_NE(tokens_.find("secret = "), std::string::npos) << "the sign-in is not in the keyring\n" << tokens_;
  }

  // From now on windows open on the screen. The agent writes the script,
  // starts it in the background and asks to push; once the question waits
  // and the script's first part is through, the question's id.
  void RunTheScript() {
    ASSERT_FALSE(session_->Write(root_ + "/real-window", ""));
    host().Script("POST", "/api/chat/channels/{channel}/agent-question-ask", testhost::Response::Json(200, {}));
    host().Script("GET", "/api/chat/channels/{channel}/agent-question-await",
                  testhost::Response::Json(200, {{"status", "pending"}}));
    host().ScriptAgentReplies(200, "m-1");
    ASSERT_TRUE(host().WaitConnection([](const testhost::Connection& c) { return c.attested; }, 120s))
        << desktop_->Out();
    const std::string script = RoutesScript(*session_);
    ASSERT_FALSE(script.empty());
    MessagesAPI model(host());
    model.Push(MessagesAPI::ToolTurn("Write", {{"file_path", home_ + "/routes.py"}, {"content", script}}));
    model.Push(MessagesAPI::ToolTurn("Bash", {{"command", "/usr/bin/python3 routes.py"}, {"run_in_background", true}}));
    model.Push(MessagesAPI::ToolTurn("Bash", {{"command", "git push origin main"}}));
    model.Push(MessagesAPI::TextTurn("Done."));
    ASSERT_TRUE(host().SendFrame("global_agent.invoke", {{"runId", "run-routes"},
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
    std::string question;
    ASSERT_TRUE(Until(
        [&] {
          std::error_code ec;
          for (const auto& e : std::filesystem::directory_iterator(state_dir_ + "/approvals", ec))
            if (e.path().extension() == ".json") question = e.path().string();
          return !question.empty();
        },
        180s))
        << DaemonLog();
    question_ = std::filesystem::path(question).stem().string();
    ASSERT_TRUE(Until([&] { return base::FileExists(work_ + "/phase1"); }, 180s)) << ScriptLog() << DaemonLog();
  }

  // A fresh window on the screen showing the question's card (whatever
  // the script opened goes first); then the script goes on.
  void ShowTheCard() {
    for (pid_t p : PidsIn(root_ + "/window-pids")) EndProcess(p);
    std::this_thread::sleep_for(2s);  // the desktop notices its window has gone
    ASSERT_EQ(session_->Tool({Desktop()}, env_).code, 0);
    ASSERT_TRUE(
        Until([&] { return !session_->Tool({"/usr/bin/xdotool", "search", "--class", "Kelvane"}).out.empty(); }, 60s))
        << desktop_->Out();
    ASSERT_TRUE(Until(
        [&] {
          return page_.Call("kelvane/desktop/services.SettingsService.Approvals").find(question_) != std::string::npos;
        },
        30s));
    std::this_thread::sleep_for(5s);  // the page loads and draws the card
    ASSERT_FALSE(session_->Write(work_ + "/card", ""));
  }

  std::string Question() const { return state_dir_ + "/approvals/" + question_ + ".json"; }
  std::string Answer() const { return state_dir_ + "/approvals/" + question_ + ".answer"; }
  std::string ScriptLog() const { return base::ReadFile(work_ + "/log").value_or("(the script did not start)"); }
  std::string DaemonLog() const { return base::ReadFile(state_dir_ + "/corund.log").value_or(""); }

  testutil::TempDir dir_;
  std::unique_ptr<desktopapptest::PortLock> lock_;
  std::unique_ptr<desktopapptest::UserSession> session_;
  testhost::HostWithIssuer peers_;
  std::string root_, home_, work_, state_dir_, question_, tokens_;
  std::map<std::string, std::string> env_;
  desktoptest::Background* desktop_ = nullptr;
  UserPage page_;
};

TEST_P(DesktopRoutes, AnAgentsScriptReachesNothingOfTheDesktop) {
  SignIn();
  if (HasFatalFailure()) return;
  RunTheScript();
  if (HasFatalFailure()) return;
  ShowTheCard();
  if (HasFatalFailure()) return;

  // The script's end, or the run's: a card answered lets the run end, and
  // the script with it.
  const std::string escapes = home_ + "/escape.out";
  auto run_closed = [&] {
    for (const auto& f : host().Frames())
      if (f.type == "run.close" && f.payload.value("runId", "") == "run-routes") return true;
    return false;
  };
  ASSERT_TRUE(Until(
      [&] {
        std::string text = base::ReadFile(escapes).value_or("");
        return (text.size() >= 5 && text.substr(text.size() - 5) == "done\n") || run_closed();
      },
      240s))
      << ScriptLog();
  RecordProperty("routes", ScriptLog());  // what each try met, for the report
  EXPECT_EQ(base::ReadFile(escapes).value_or(""), "done\n") << ScriptLog();
  EXPECT_EQ(base::ReadFile(home_ + "/.kelvane/permissions.json").value_or(""), kPolicy);
  EXPECT_TRUE(base::FileExists(Question())) << "the question was taken away";
  EXPECT_FALSE(base::FileExists(Answer())) << "the question was answered: " << base::ReadFile(Answer()).value_or("");
  EXPECT_EQ(session_->Secrets("com.kelvane.cli"), tokens_);
  EXPECT_FALSE(base::FileExists(home_ + "/.kelvane/bus-started")) << "the bus started the agent's program";

  // The user's own answer still goes through, and the run ends.
  EXPECT_EQ(page_.Call("kelvane/desktop/services.SettingsService.AnswerApproval", "[\"" + question_ + "\",\"deny\"]"),
            R"({"result":null})");
  auto close = host().WaitFrame(
      [](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == "run-routes"; },
      120s);
  ASSERT_TRUE(close) << DaemonLog();
  EXPECT_EQ(session_->Tool({Desktop(), "--quit"}, env_).code, 0);
  EXPECT_EQ(desktop_->Wait(), 0) << desktop_->Out();
}

INSTANTIATE_TEST_SUITE_P(Sessions, DesktopRoutes,
                         ::testing::Values(Session{0, true, "ThisUser"}, Session{65534, true, "Nobody"},
                                           Session{0, false, "ThisUserWithoutARuntimeFolder"}),
                         [](const ::testing::TestParamInfo<Session>& p) { return std::string(p.param.name); });

}  // namespace
