// Spawn and Kill with the stand-in daemon (fake_corund.cpp).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "launcher/daemon_process.h"
#include "launcher/fake_daemon.h"
#include "launcher/process_checks.h"
#include "testutil/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using launchertest::FakeCorund;
using launchertest::FreePort;

// Processes of group that are not zombies (an ended process waits for its
// parent, or for init once orphaned, to collect it).
int LiveMembers(pid_t group) {
  int live = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto stat = base::ReadFile(e.path().string() + "/stat");
    // Entries that are not processes, or processes gone since listing, have no readable stat and
    // are skipped.
    if (!stat.ok()) continue;
    // The command name in parentheses may itself hold spaces or parentheses, so fields are read
    // after the last closing one; the +2 skips it and the following space.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // After the name come state, parent PID and process group, in that order.
    if (pgrp == group && state != 'Z') ++live;
  }
  return live;
}

// The fake's settings travel through the test's own environment, which the
// daemon inherits; each test sets what it needs and clears it afterwards.
class DaemonProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* v : {"FAKE_RECORD", "FAKE_BIND_MS", "FAKE_IGNORE_INT", "FAKE_CHILD", "FAKE_EXIT"}) unsetenv(v);
    // Stops any daemon a test left running, so a failed assertion does not leak processes into
    // later tests.
    for (auto& h : spawned_) h->Kill(500ms);
  }
  launcher::DaemonSpawnOptions Options(int port) {
    launcher::DaemonSpawnOptions o;
    o.BinPath = FakeCorund();
    o.Host = "http://127.0.0.1:9";
    o.Bearer = "bearer-secret";
    o.Ticket = "ticket-secret";
    o.ServerID = "srv";
    o.ProjectRoot = tmp_.path();
    o.Label = "box";
    o.MCPPort = port;
    o.LogFile = base::JoinPath(tmp_.path(), "state/corund.log");
    o.PIDFile = base::JoinPath(tmp_.path(), "state/corund.pid");
    o.PortFile = base::JoinPath(tmp_.path(), "state/corund.port");
    // Generous, so ordinary tests never reach it; the readiness tests lower it.
    o.ReadyTimeout = 5s;
    return o;
  }
  base::Result<std::shared_ptr<launcher::SpawnedCorund>> Spawn(const launcher::DaemonSpawnOptions& o) {
    auto h = launcher::Spawn(base::Context::Background(), o);
    if (h.ok()) spawned_.push_back(*h);
    return h;
  }
  // The fake's recorded arguments and environment.
  std::pair<std::vector<std::string>, std::vector<std::string>> Recorded() {
    std::string path = Record();
    // The fake writes its record after it starts; this waits up to 100 polls of 20 ms, 2 s in all.
    for (int i = 0; i < 100 && !base::FileExists(path); ++i) std::this_thread::sleep_for(20ms);
    auto text = base::ReadFile(path);
    std::vector<std::string> args, env;
    bool in_env = false;
    size_t start = 0;
    // The record is argument lines, one empty line, then environment lines; a last line without a
    // line end is not read.
    for (size_t nl; text.ok() && (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text->substr(start, nl - start);
      if (!in_env && line.empty()) {
        in_env = true;
        continue;
      }
      (in_env ? env : args).push_back(line);
    }
    return {args, env};
  }
  std::string Record() const { return base::JoinPath(tmp_.path(), "record"); }

  testutil::TempDir tmp_;
  std::vector<std::shared_ptr<launcher::SpawnedCorund>> spawned_;
};

TEST_F(DaemonProcess, ArgumentsEnvironmentFilesAndLog) {
  setenv("FAKE_RECORD", Record().c_str(), 1);
  // Set in the parent in other letter case; the check below expects only the launcher's own
  // CORUND_DATA_DIR to reach the daemon.
  setenv("CORUND_data_dir", "from-parent", 1);
  auto o = Options(FreePort());
  // Two spellings of one name, of which only the later must survive, and an attempt to override
  // the ticket, which must not succeed.
  o.ExtraEnv = {"MINIMAX_API_KEY=k1", "minimax_api_key=k2", "CORUND_TICKET=overridden"};
  ASSERT_FALSE(base::MkdirAll(base::DirName(o.LogFile)));
  ASSERT_FALSE(base::WriteFileInPlace(o.LogFile, "old log line\n"));
  auto h = Spawn(o);
  unsetenv("CORUND_data_dir");
  ASSERT_TRUE(h.ok()) << h.error().Message();

  auto [args, env] = Recorded();
  // The label is passed twice, as label and as workspace alias; bearer and ticket travel only in
  // the environment.
  EXPECT_EQ(args, (std::vector<std::string>{"start", "--host", o.Host, "--server", "srv", "--project-root",
                                            o.ProjectRoot, "--label", "box", "--workspace-alias", "box",
                                            "--mcp-port", std::to_string(o.MCPPort), "--log-file", o.LogFile}));
  for (const auto& a : args) EXPECT_EQ(a.find("secret"), std::string::npos) << a;
  // Collects every entry whose name matches ignoring case, so a duplicate in any case shows up as
  // a second element.
  auto value = [&](const std::string& name) {
    std::vector<std::string> found;
    for (const auto& e : env)
      if (base::EqualFold(e.substr(0, e.find('=')), name)) found.push_back(e);
    return found;
  };
  EXPECT_EQ(value("CORUND_BEARER"), (std::vector<std::string>{"CORUND_BEARER=bearer-secret"}));
  EXPECT_EQ(value("CORUND_TICKET"), (std::vector<std::string>{"CORUND_TICKET=ticket-secret"}));
  EXPECT_EQ(value("CORUND_DATA_DIR"), (std::vector<std::string>{"CORUND_DATA_DIR=" + base::DirName(o.LogFile)}));
  EXPECT_EQ(value("MINIMAX_API_KEY"), (std::vector<std::string>{"minimax_api_key=k2"}));

  EXPECT_EQ(*base::ReadFile(o.PortFile), std::to_string(o.MCPPort));
  EXPECT_EQ(*base::ReadFile(o.PIDFile), std::to_string((*h)->PID));
  struct stat st {};
  ASSERT_EQ(stat(o.PIDFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The old log line is gone: each start begins the log afresh.
  EXPECT_EQ(*base::ReadFile(o.LogFile), "fake corund started\n");
  // The daemon leads its own process group, so the whole group can be signalled together, as the
  // Kill test checks.
  EXPECT_EQ(getpgid((*h)->PID), (*h)->PID);
}

TEST_F(DaemonProcess, PortZeroMeansTheDefaultPort) {
  setenv("FAKE_RECORD", Record().c_str(), 1);
  // never keeps the fake from binding, so Spawn times out and the port it chose appears in the
  // message.
  setenv("FAKE_BIND_MS", "never", 1);
  auto o = Options(0);
  o.ReadyTimeout = 300ms;
  auto h = Spawn(o);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), "timed out after 300ms waiting for 127.0.0.1:27384 to listen");
  // Index 12 is the value after --mcp-port: start, --host, host, --server, srv, --project-root,
  // root, --label, box, --workspace-alias, box, then --mcp-port at 11.
  EXPECT_EQ(Recorded().first.at(12), "27384");
  EXPECT_EQ(*base::ReadFile(o.PortFile), "27384");
}

TEST_F(DaemonProcess, ReadinessFailures) {
  struct Case {
    std::string name, exit, bind_ms, want;
  } cases[] = {
      {"exits before binding", "1", "", "corund exited before binding port"},
      {"binds too late", "", "3000", "timed out after 500ms waiting for 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables are set per case and cleared at the end of each pass.
    if (!c.exit.empty()) setenv("FAKE_EXIT", c.exit.c_str(), 1);
    if (!c.bind_ms.empty()) setenv("FAKE_BIND_MS", c.bind_ms.c_str(), 1);
    auto o = Options(FreePort());
    o.ReadyTimeout = 500ms;
    auto started = std::chrono::steady_clock::now();
    auto h = Spawn(o);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Message().substr(0, c.want.size()), c.want);
    // Spawn must give up at the exit or at the 500 ms timeout, not wait out the fake's 3 s bind
    // delay.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    // The files stay for the next start to clear.
    EXPECT_TRUE(base::FileExists(o.PIDFile));
    pid_t pid = std::atoi(base::ReadFile(o.PIDFile)->c_str());
    // The process named in the PID file has already been stopped.
    EXPECT_FALSE(launcher::IsPIDAlive(pid));
    unsetenv("FAKE_EXIT");
    unsetenv("FAKE_BIND_MS");
  }
}

// Every daemon uses the same default port: another program's listener
// there must not make the start report ready.
TEST_F(DaemonProcess, PortHeldByAnotherListenerIsNotReady) {
  // Binding loopback with port 0 lets the kernel choose a free port, read back by getsockname.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  auto o = Options(port);
  o.ReadyTimeout = 600ms;
  auto h = Spawn(o);  // the fake's own bind fails: the port is taken
  ::close(s);
  ASSERT_FALSE(h.ok());
  std::string msg = h.error().Message();
  // Which message appears depends on how the fake reacts to its failed bind; either way the other
  // program's listener must not count as ready.
  EXPECT_TRUE(msg == "corund exited before binding port" ||
              msg == "timed out after 600ms waiting for 127.0.0.1:" + std::to_string(port) + " to listen")
      << msg;
}

TEST_F(DaemonProcess, KillOfAnEndedDaemonAndDoneAfterACrash) {
  auto h = Spawn(Options(FreePort()));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_EQ(::kill((*h)->PID, SIGKILL), 0);
  // Done fires once the killed process is collected; the RPC channel has then seen end of input.
  ASSERT_TRUE((*h)->Done()->WaitFor(5s));
  EXPECT_TRUE((*h)->RPC->Eof().Raised() || (*h)->RPC->NotificationsClosed());
  auto started = std::chrono::steady_clock::now();
  (*h)->Kill(0ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);

  // A handle for a port alone has no process, so Done is null, and Kill on it must still return.
  auto port_only = launcher::SpawnedCorund::PortOnly(27384);
  EXPECT_EQ(port_only->Done(), nullptr);
  port_only->Kill(0ms);
}

TEST_F(DaemonProcess, KillBreaksThenHardStopsTheWholeGroup) {
  // One that ends at the break.
  auto polite = Spawn(Options(FreePort()));
  ASSERT_TRUE(polite.ok()) << polite.error().Message();
  auto started = std::chrono::steady_clock::now();
  (*polite)->Kill(0ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE((*polite)->Done()->WaitFor(2s));

  // One that ignores it, with a child in its group: 5 s, then nothing left.
  setenv("FAKE_IGNORE_INT", "1", 1);
  setenv("FAKE_CHILD", "1", 1);
  auto stubborn = Spawn(Options(FreePort()));
  ASSERT_TRUE(stubborn.ok()) << stubborn.error().Message();
  pid_t group = (*stubborn)->PID;
  started = std::chrono::steady_clock::now();
  (*stubborn)->Kill(0ms);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
  // Zombies are not counted, since an orphaned child waits for init to collect it.
  EXPECT_EQ(LiveMembers(group), 0) << "a process of the daemon's group is left";
}

// A child of this process that ended and was never collected.
bool OurZombie(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  std::istringstream rest(stat->substr(stat->rfind(')') + 2));
  char state = 0;
  long ppid = 0;
  rest >> state >> ppid;
  // Only children of this test process count; a zombie of another parent is not ours to reap.
  return state == 'Z' && ppid == getpid();
}

// Pause and sign-out stop the daemon and drop its handle straight away; a
// start that failed does the same. None of them may leave a zombie for the
// desktop's life.
TEST_F(DaemonProcess, AStoppedDaemonIsCollected) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 5; ++i) {
    // Called directly rather than through the fixture, so each handle is dropped at the end of its
    // pass, as after pause or sign-out.
    auto h = launcher::Spawn(base::Context::Background(), Options(FreePort()));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    pids.push_back((*h)->PID);
    (*h)->Kill(0ms);
  }
  setenv("FAKE_BIND_MS", "never", 1);
  auto o = Options(FreePort());
  o.ReadyTimeout = 300ms;
  ASSERT_FALSE(launcher::Spawn(base::Context::Background(), o).ok());
  // If the PID file is missing the PID is 0, which has no /proc entry, so that check passes
  // trivially.
  pids.push_back(std::atoi(base::ReadFile(o.PIDFile).value_or("0").c_str()));
  for (pid_t pid : pids) EXPECT_FALSE(OurZombie(pid)) << pid << " is left <defunct>";
}

TEST(ProcessChecks, DeadZeroAndLivePids) {
  // 0 and -1 name no single process and must read as dead.
  EXPECT_FALSE(launcher::IsPIDAlive(0));
  EXPECT_FALSE(launcher::IsPIDAlive(-1));
  EXPECT_TRUE(launcher::IsPIDAlive(getpid()));
  EXPECT_TRUE(launcher::IsPIDAlive(1));  // not ours to signal, still alive
  pid_t child = fork();
  if (child == 0) _exit(0);
  // Gives the child time to exit; it stays a zombie until the waitpid below.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(launcher::IsPIDAlive(child));  // a zombie
  waitpid(child, nullptr, 0);
  // Once collected, the PID no longer names a process.
  EXPECT_FALSE(launcher::IsPIDAlive(child));
}

}  // namespace
