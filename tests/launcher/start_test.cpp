// StartForSession against the test host's desktop routes, with the
// stand-in daemon as the program it starts.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "launcher/fake_daemon.h"
#include "launcher/left_corund.h"
#include "launcher/process_checks.h"
#include "launcher/start.h"
#include "launcher/state_dir.h"
#include "testhost/desktop_api.h"
#include "testutil/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testhost::Json;
using testhost::Response;

class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok());
    host_ = std::move(*h);
    api_ = std::make_unique<testhost::DesktopAPI>(*host_);
    launcher_.resolve = [] { return base::Result<launcher::ResolvedBinary>({launchertest::FakeCorund(), "local"}); };
    // The default spawn is copied before it is replaced, so the wrapper can still start real
    // processes through it.
    auto real_spawn = launcher_.spawn;
    launcher_.spawn = [this, real_spawn](const base::Context& ctx, launcher::DaemonSpawnOptions o) {
      ++spawns_;
      auto h = real_spawn(ctx, std::move(o));
      // Handles are kept so TearDown can stop every daemon the launcher spawned.
      if (h.ok()) started_.push_back(*h);
      return h;
    };
  }
  void TearDown() override {
    for (auto& h : started_) h->Kill(500ms);
  }
  // Non-interactive options with a 5 s ready timeout and the fixture's port; tests override fields
  // as needed.
  launcher::StartOptions Options() const {
    launcher::StartOptions o;
    o.Host = host_->URL();
    o.Bearer = "bearer";
    o.DeviceFP = "fp";
    o.ProjectRoot = "/home/u";
    o.Label = "box";
    o.MCPPort = port_;
    o.ReadyTimeout = 5s;
    o.NonInteractive = true;
    return o;
  }
  // The same state-folder name the launcher uses: data folder plus SanitizeKey(host URL, server
  // id).
  std::string StateDir(const std::string& sid) const {
    return base::JoinPath(data_.path(), launcher::SanitizeKey(host_->URL(), sid));
  }
  std::vector<testhost::Request> Credentials() const {
    std::vector<testhost::Request> out;
    for (auto& r : host_->Requests())
      if (r.path == "/api/chat/credentials") out.push_back(r);
    return out;
  }
  bool Looked() const {
    for (auto& r : host_->Requests())
      if (r.path == "/api/chat/sessions/lookup") return true;
    return false;
  }

  // Members are built in declaration order: data_ must exist before env_ reads its path, and env_
  // before launcher_ is built from it.
  testutil::TempDir data_;
  clientconfig::Env env_ = clientconfig::Env::FromEntries({"KELVANE_USER_DATA_DIR=" + data_.path()});
  launcher::Launcher launcher_{env_};
  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<testhost::DesktopAPI> api_;
  int port_ = launchertest::FreePort();
  int spawns_ = 0;
  std::vector<std::shared_ptr<launcher::SpawnedCorund>> started_;
};

// A missing DeviceFP or ProjectRoot is refused with a message naming the option.
TEST_F(Start, RequiredOptions) {
  auto o = Options();
  o.DeviceFP = "";
  EXPECT_EQ(launcher_.StartForSession(base::Context::Background(), o).error().Message(),
            "StartForSession requires opts.DeviceFP");
  o = Options();
  o.ProjectRoot = "";
  EXPECT_EQ(launcher_.StartForSession(base::Context::Background(), o).error().Message(),
            "StartForSession requires opts.ProjectRoot");
}

// A known server: no lookup; the first start spawns, the second finds that
// daemon live and hands back its port alone.
TEST_F(Start, KnownServerSpawnsThenReusesTheLiveDaemon) {
  // Reconnected is true for a given server id even when a daemon is spawned, and the pid file
  // holds the spawned pid.
  auto o = Options();
  o.ServerID = "srv-1";
  auto first = launcher_.StartForSession(base::Context::Background(), o);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->Reconnected);
  EXPECT_EQ(first->ServerID, "srv-1");
  ASSERT_TRUE(first->Corund->HasProcess());
  EXPECT_EQ(*base::ReadFile(base::JoinPath(StateDir("srv-1"), "corund.pid")), std::to_string(first->Corund->PID));

  // The second start spawns nothing; its handle has no process and no Done event, only the port. A
  // ticket is still minted, by server_id alone, with no workspace_alias or project_id.
  auto second = launcher_.StartForSession(base::Context::Background(), o);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(second->Reconnected);
  EXPECT_FALSE(second->Corund->HasProcess());
  EXPECT_EQ(second->Corund->Done(), nullptr);
  EXPECT_EQ(second->Corund->Port, port_);
  EXPECT_EQ(spawns_, 1);
  EXPECT_FALSE(Looked());
  auto creds = Credentials();
  ASSERT_EQ(creds.size(), 2u);
  EXPECT_EQ(creds[1].query.at("server_id"), "srv-1");
  EXPECT_EQ(creds[1].query.count("workspace_alias"), 0u);
  EXPECT_EQ(creds[1].query.count("project_id"), 0u);
}

// A desktop that was killed leaves its daemon running, a child of init now.
// The next desktop takes it back (it reports its exit and stops like one
// it spawned); a daemon someone runs by hand for the same pair stays theirs.
TEST_F(Start, ADaemonLeftByAnEndedDesktopIsTakenBackOneRunByHandIsNot) {
  // marked decides whether the shell sets KELVANE_DESKTOP_PID to its own pid for the daemon.
  struct Case {
    std::string name;
    bool marked;  // started by a desktop, which then ended
  } cases[] = {{"left", true}, {"by-hand", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = "srv-" + c.name;
    const std::string dir = StateDir(sid);
    ASSERT_FALSE(base::MkdirAll(dir));
    // A shell stands in for the desktop: it starts the daemon in a group of
    // its own, naming itself when marked, and ends.
    std::string script = base::JoinPath(data_.path(), "start-" + c.name + ".sh");
    ASSERT_FALSE(base::WriteFileAtomic(
        script, std::string(c.marked ? "KELVANE_DESKTOP_PID=$$ " : "") + "setsid '" + launchertest::FakeCorund() +
                    "' start --host '" + host_->URL() + "' --server " + sid +
                    " --project-root /home/u --label box --workspace-alias box --mcp-port " + std::to_string(port_) +
                    " --log-file '" + dir + "/corund.log' </dev/null >/dev/null 2>&1 &\necho $! > '" + dir +
                    "/corund.pid'\n"));
    ASSERT_EQ(std::system(("/bin/sh '" + script + "'").c_str()), 0);
    ASSERT_FALSE(base::WriteFileInPlace(base::JoinPath(dir, "corund.port"), std::to_string(port_)));
    pid_t pid = launcher::LookupPID(env_, host_->URL(), sid);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 100 && !launcher::ListenerOwnedBy(pid, static_cast<uint16_t>(port_)); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(launcher::ListenerOwnedBy(pid, static_cast<uint16_t>(port_)));
    // A marked daemon is not counted as foreign (0); one run by hand reports its port.
    EXPECT_EQ(launcher::ForeignCorundPort(env_, host_->URL(), sid), c.marked ? 0 : port_);

    auto o = Options();
    o.ServerID = sid;
    auto got = launcher_.StartForSession(base::Context::Background(), o);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // In both cases the running daemon is reused and nothing is spawned.
    EXPECT_EQ(spawns_, 0);
    if (!c.marked) {
      EXPECT_FALSE(got->Corund->HasProcess());
      ::kill(pid, SIGKILL);
      for (int i = 0; i < 100 && launcher::IsPIDAlive(pid); ++i) std::this_thread::sleep_for(20ms);
      continue;
    }
    // A daemon left by a desktop comes back with its original pid and a Done event not yet raised.
    // Kill must end it and raise Done within 2 s.
    EXPECT_EQ(got->Corund->PID, pid);
    ASSERT_NE(got->Corund->Done(), nullptr);
    EXPECT_FALSE(got->Corund->Done()->Raised());
    got->Corund->Kill(2s);
    EXPECT_TRUE(got->Corund->Done()->WaitFor(2s));
    EXPECT_FALSE(launcher::IsPIDAlive(pid));
  }
}

// The lookup yields a session whose projectId "srv-9" becomes the server and so keys the state
// folder.
TEST_F(Start, FoundSessionWithADeadDaemonClearsStaleFilesAndSpawns) {
  api_->ServeSession({{"id", "sess-9"}, {"projectId", "srv-9"}});
  std::string dir = StateDir("srv-9");
  ASSERT_FALSE(base::MkdirAll(dir));
  // The child exits at once and is reaped, so its pid names no running process when written to the
  // stale pid file.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  ASSERT_FALSE(base::WriteFileInPlace(base::JoinPath(dir, "corund.pid"), std::to_string(dead)));
  ASSERT_FALSE(base::WriteFileInPlace(base::JoinPath(dir, "corund.port"), std::to_string(port_)));
  ASSERT_FALSE(base::WriteFileInPlace(base::JoinPath(dir, "corund.log"), "old"));

  auto got = launcher_.StartForSession(base::Context::Background(), Options());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->SessionID, "sess-9");
  EXPECT_EQ(got->ServerID, "srv-9");
  EXPECT_TRUE(got->Reconnected);
  EXPECT_EQ(spawns_, 1);
  // The stale pid file is replaced with the new daemon's pid.
  EXPECT_EQ(*base::ReadFile(base::JoinPath(dir, "corund.pid")), std::to_string(got->Corund->PID));
}

// No session is served, so the lookup finds none and only auto-create can go on.
TEST_F(Start, NoSession) {
  struct Case {
    std::string name;
    bool auto_create;
    std::string alias, want_err, want_project_name;
  } cases[] = {
      {"auto-create off", false, "", launcher::NonInteractiveCreateError().Message(), ""},
      {"auto-create, no alias", true, "", "", "box"},
      {"auto-create with alias", true, "my-ws", "", "my-ws"},
  };
  // The counts are taken before each case, so a refused case is shown to create no project and
  // mint no ticket.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Options();
    o.AutoCreate = c.auto_create;
    o.WorkspaceAlias = c.alias;
    // Each case gets its own port, since daemons from earlier cases keep running until TearDown.
    o.MCPPort = launchertest::FreePort();
    size_t created = api_->CreatedProjects().size(), minted = api_->MintedTickets().size();
    auto got = launcher_.StartForSession(base::Context::Background(), o);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_err);
      EXPECT_EQ(api_->CreatedProjects().size(), created);
      EXPECT_EQ(api_->MintedTickets().size(), minted);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // The project is named after the alias, or the label "box" when no alias is given. Its id is
    // "project-N", N being the count of created projects, and the ticket request carries that id
    // and that name.
    EXPECT_EQ(api_->CreatedProjects().back(), c.want_project_name);
    EXPECT_FALSE(got->Reconnected);
    EXPECT_EQ(got->ProjectID, "project-" + std::to_string(api_->CreatedProjects().size()));
    EXPECT_EQ(got->ServerID, got->ProjectID);  // the test host's chat server id is the project id
    auto req = Credentials().back();
    EXPECT_EQ(req.query.at("project_id"), got->ProjectID);
    EXPECT_EQ(req.query.at("workspace_alias"), c.want_project_name);
  }
}

// The reply's serverId "other" replaces the asked one: the pid file goes under other's folder, and
// asked's folder is never made.
TEST_F(Start, TheTicketsServerKeysTheStateFolder) {
  api_->ScriptCredentials(Response::Json(200, {{"ticket", "t"}, {"serverId", "other"}}));
  auto o = Options();
  o.ServerID = "asked";
  auto got = launcher_.StartForSession(base::Context::Background(), o);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->ServerID, "other");
  EXPECT_TRUE(base::FileExists(base::JoinPath(StateDir("other"), "corund.pid")));
  EXPECT_FALSE(base::FileExists(StateDir("asked")));
}

// Each failure keeps its step's prefix: "session lookup", "mint creds (reconnect)" with a known
// server, "mint creds" after creating a project, or "resolve corund binary". No case spawns a
// daemon.
TEST_F(Start, FailuresCarryTheirContext) {
  struct Case {
    std::string name;
    std::function<void(launcher::StartOptions&)> setup;
    std::string want;
  } cases[] = {
      {"lookup fails",
       [&](launcher::StartOptions&) { api_->ScriptLookup(Response::Json(500, {})); },
       "session lookup: HTTP 500"},
      {"ticket fails on reconnect",
       [&](launcher::StartOptions& o) {
         o.ServerID = "s";
         api_->ScriptCredentials(Response::Text(401, "expired"));
       },
       "mint creds (reconnect): credentials endpoint returned HTTP 401: expired"},
      {"ticket fails on create",
       [&](launcher::StartOptions& o) {
         o.AutoCreate = true;
         api_->ScriptLookup(Response::Json(404, {}));
         api_->ScriptCredentials(Response::Text(403, "no"));
       },
       "mint creds: credentials endpoint returned HTTP 403: no"},
      {"no program",
       [&](launcher::StartOptions& o) {
         o.ServerID = "s";
         // Clears the 403 the previous case scripted for credentials; this case replaces resolve
         // for good, so it must stay last.
         api_->ScriptCredentials(std::nullopt);
         launcher_.resolve = [] { return base::Result<launcher::ResolvedBinary>(base::Error::New("none")); };
       },
       "resolve corund binary: none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Options();
    c.setup(o);
    auto got = launcher_.StartForSession(base::Context::Background(), o);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_EQ(spawns_, 0);
}

// An empty label falls back to the host name, and to "kelvane" only when the host name is empty
// too.
TEST_F(Start, LabelFallsBackToKelvaneOnlyWithoutAHostName) {
  for (std::string host_name : {"", "laptop"}) {
    launcher_.hostname = [host_name] { return host_name; };
    auto o = Options();
    o.Label = "";
    o.ServerID = "s";
    o.MCPPort = launchertest::FreePort();
    ASSERT_TRUE(launcher_.StartForSession(base::Context::Background(), o).ok());
    EXPECT_EQ(Credentials().back().query.at("label"), host_name.empty() ? "kelvane" : host_name);
    // Stops the first round's daemon so it is not running during the second round.
    for (auto& h : started_) h->Kill(500ms);
  }
}

TEST(StateDir, FolderNamesPortsAndRoots) {
  EXPECT_EQ(launcher::SanitizeKey("https://host.example:8443/api/", "3f2a-B9"), "https___host.example_8443_api__3f2a-B9");

  testutil::TempDir tmp;
  auto env = clientconfig::Env::FromEntries({"KELVANE_USER_DATA_DIR=" + tmp.path()});
  EXPECT_EQ(*launcher::DefaultStateDir(env, "h", "s"), base::JoinPath(tmp.path(), "h_s"));
  std::string old_home = std::getenv("HOME");
  setenv("HOME", tmp.path().c_str(), 1);
  // Without KELVANE_USER_DATA_DIR the state root is $HOME/.kelvane/corunds; HOME is pointed at the
  // temp folder, then restored.
  EXPECT_EQ(*launcher::ResolveStateDir(clientconfig::Env()), base::JoinPath(tmp.path(), ".kelvane/corunds"));
  setenv("HOME", old_home.c_str(), 1);

  ASSERT_FALSE(base::MkdirAll(base::JoinPath(tmp.path(), "h_s")));
  std::string port_file = *launcher::DefaultPortFile(env, "h", "s");
  // The pid file names this test process, which is alive, so liveness turns on the port alone.
  ASSERT_FALSE(base::WriteFileInPlace(*launcher::DefaultPIDFile(env, "h", "s"), std::to_string(getpid())));
  struct Case {
    std::string content;
    int want;
  } cases[] = {{"0", 0}, {"65536", 0}, {"port", 0}, {"12x", 0}, {" 4321\n", 4321}, {"65535", 65535}};
  for (const auto& c : cases) {
    ASSERT_FALSE(base::WriteFileInPlace(port_file, c.content));
    EXPECT_EQ(launcher::LookupPort(env, "h", "s"), c.want) << c.content;
    // Nobody listens there (or the port is out of range): never live.
    if (c.want == 0) {
      EXPECT_EQ(launcher::LiveCorundPort(env, "h", "s"), 0) << c.content;
    }
  }
}

}  // namespace
