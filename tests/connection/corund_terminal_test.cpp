// The dashboard's terminals through the real corund: device events from the
// test host, a real bash on a pseudo-terminal, and the shut-down that ends
// every shell with everything it started.
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "platform/session_kill.h"
#include "testhost/testhost.h"
#include "testutil/processes.h"

namespace {

using conntest::kWait;
using testhost::Frame;
using testhost::Json;

class CorundTerminal : public conntest::CorundHostTest {
 protected:
  std::unique_ptr<conntest::DaemonProcess> StartWithBash() {
    auto d = StartDaemon({"--heartbeat", "10s"}, {{"SHELL", "/bin/bash"}});
    EXPECT_TRUE(WaitAttested(1)) << d->Log();
    return d;
  }

  // Frames of one terminal event for one id.
  static bool Is(const Frame& f, const std::string& event, const std::string& term) {
    return f.device && f.type == event && f.payload.value("term", "") == term;
  }
  std::optional<Frame> WaitEvent(const std::string& event, const std::string& term) {
    return host_->WaitFrame([&](const Frame& f) { return Is(f, event, term); }, kWait);
  }
  std::vector<Frame> Events(const std::string& event, const std::string& term) {
    std::vector<Frame> out;
    for (auto& f : host_->Frames())
      if (Is(f, event, term)) out.push_back(f);
    return out;
  }
  std::string Output(const std::string& term) {
    std::string out;
    for (auto& f : Events("device:terminal:data", term)) out += f.payload.value("data", "");
    return out;
  }
  void Create(const std::string& term) {
    ASSERT_TRUE(host_->SendDeviceEvent("device:terminal:create", {{"term", term}, {"cols", 100}, {"rows", 30}}));
  }
  void Input(const std::string& term, const std::string& text) {
    ASSERT_TRUE(host_->SendDeviceEvent("device:terminal:input", {{"term", term}, {"data", text}}));
  }
  void ExpectJobsEndWhenTheDaemonGets(int sig);
};

// The processes running "sleep <arg>".
std::vector<pid_t> Sleeping(const std::string& arg) {
  std::vector<pid_t> out;
  const std::string want = std::string("sleep") + '\0' + arg + '\0';
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::ReadFile(e.path().string() + "/cmdline");
    if (cmdline.ok() && cmdline->find(want) != std::string::npos && !testutil::Gone(std::stoi(name)))
      out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(CorundTerminal, ShellPrintsExitsAndIsNoLongerLive) {
  auto d = StartWithBash();
  Create("t1");
  ASSERT_TRUE(WaitEvent("device:terminal:ready", "t1")) << d->Log();
  Input("t1", "printf '\xc3\xa9'; exit 3\n");
  auto exit = WaitEvent("device:terminal:exit", "t1");
  ASSERT_TRUE(exit) << d->Log();
  EXPECT_EQ(exit->payload, (Json{{"code", 3}, {"term", "t1"}}));

  // The typed line is echoed, then the shell prints the character; both
  // arrive before the exit, the character whole.
  std::string out = Output("t1");
  size_t first = out.find("\xc3\xa9");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("\xc3\xa9", first + 2), std::string::npos) << out;
  EXPECT_EQ(out.find("\xef\xbf\xbd"), std::string::npos) << out;
  for (auto& f : Events("device:terminal:data", "t1")) EXPECT_LT(f.seq, exit->seq);

  ASSERT_TRUE(host_->SendDeviceEvent("device:terminal:resume", {{"term", "t1"}}));
  ASSERT_TRUE(host_->WaitFrame(
      [&](const Frame& f) { return Is(f, "device:terminal:exit", "t1") && f.seq > exit->seq; }, kWait));
  EXPECT_EQ(Events("device:terminal:exit", "t1").back().payload["code"], 254);
}

TEST_F(CorundTerminal, InterruptEndsEveryShellAndItsJobsWithoutExit) {
  auto d = StartWithBash();
  const std::vector<std::string> terms = {"a", "b", "c"};
  for (const auto& t : terms) Create(t);
  for (const auto& t : terms) ASSERT_TRUE(WaitEvent("device:terminal:ready", t)) << d->Log();

  // A job started with "&" gets a process group of its own.
  Input("b", "sleep 1000 & echo BG=$!\n");
  std::smatch m;
  const std::regex bg_re("BG=([0-9]+)\r");
  std::string out_b;
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    out_b = Output("b");
    if (std::regex_search(out_b, m, bg_re)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::regex_search(out_b, m, bg_re)) << out_b;
  pid_t bg = std::stoi(m[1]);

  std::vector<pid_t> shells;
  for (const Json& r : conntest::LogRecords(d->Log(), "terminal: shell started")) shells.push_back(r["pid"].get<int>());
  ASSERT_EQ(shells.size(), 3u) << d->Log();
  ASSERT_FALSE(testutil::Gone(bg));

  d->Signal(SIGINT);
  auto code = d->WaitExit(kWait);
  ASSERT_TRUE(code) << d->Log();
  EXPECT_EQ(*code, 0) << d->Log();

  EXPECT_TRUE(testutil::EventuallyGone(bg));
  for (pid_t shell : shells) {
    EXPECT_TRUE(testutil::EventuallyGone(shell)) << shell;
    EXPECT_TRUE(platform::SessionMembers(shell).empty()) << shell;
  }
  for (const auto& t : terms) EXPECT_TRUE(Events("device:terminal:exit", t).empty()) << t;
  EXPECT_EQ(d->CountInLog("tasks still running at exit"), 0u) << d->Log();
}

// Every job a terminal started ends with the daemon: a plain background
// job, one that ignores the hang-up (nohup) and ones that left the shell's
// session (setsid, setsid -f), whether the daemon is stopped or killed.
void CorundTerminal::ExpectJobsEndWhenTheDaemonGets(int sig) {
  auto d = StartWithBash();
  Create("t");
  ASSERT_TRUE(WaitEvent("device:terminal:ready", "t")) << d->Log();
  // An argument no other test's sleep has.
  const std::string arg = std::to_string(700000 + ::getpid() % 100000) + "." + std::to_string(sig);
  Input("t", "sleep " + arg + " & nohup sleep " + arg + " >/dev/null 2>&1 & setsid sleep " + arg +
                 " & setsid -f sh -c 'sleep " + arg + "'\n");
  std::vector<pid_t> jobs;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       jobs.size() < 4 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    jobs = Sleeping(arg);
  }
  ASSERT_EQ(jobs.size(), 4u) << Output("t");

  d->Signal(sig);
  ASSERT_TRUE(d->WaitExit(kWait)) << d->Log();
  for (pid_t job : jobs) EXPECT_TRUE(testutil::EventuallyGone(job)) << job;
  EXPECT_TRUE(Sleeping(arg).empty());
}

TEST_F(CorundTerminal, JobsEndWhenTheDaemonStops) { ExpectJobsEndWhenTheDaemonGets(SIGTERM); }
TEST_F(CorundTerminal, JobsEndWhenTheDaemonIsKilled) { ExpectJobsEndWhenTheDaemonGets(SIGKILL); }

// Once the daemon has read a kill, or a create over the same id, nothing
// more of that shell is sent, although it was printing without pause. The
// daemon handles events in order, so a resume of another terminal sent
// after it marks the moment: its answer comes after the kill was handled.
TEST_F(CorundTerminal, NoOutputOfAKilledOrReplacedShellFollowsTheEvent) {
  auto d = StartWithBash();
  Create("marker");
  ASSERT_TRUE(WaitEvent("device:terminal:ready", "marker")) << d->Log();
  for (const std::string event : {"device:terminal:kill", "device:terminal:create"}) {
    SCOPED_TRACE(event);
    const std::string term = event == "device:terminal:kill" ? "killed" : "replaced";
    Create(term);
    ASSERT_TRUE(WaitEvent("device:terminal:ready", term)) << d->Log();
    Input(term, "while :; do echo tick; done\n");
    ASSERT_TRUE(host_->WaitFrame(
        [&](const Frame& f) {
          return Is(f, "device:terminal:data", term) && f.payload.value("data", "").find("tick\r") != std::string::npos;
        },
        kWait));
    ASSERT_TRUE(host_->SendDeviceEvent(event, {{"term", term}, {"cols", 80}, {"rows", 24}}));
    const int64_t before = Events("device:terminal:ready", "marker").back().seq;
    ASSERT_TRUE(host_->SendDeviceEvent("device:terminal:resume", {{"term", "marker"}}));
    auto answer = host_->WaitFrame(
        [&](const Frame& f) { return Is(f, "device:terminal:ready", "marker") && f.seq > before; }, kWait);
    ASSERT_TRUE(answer);
    const int64_t handled = answer->seq;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto& f : Events("device:terminal:data", term)) {
      if (f.seq <= handled) continue;
      EXPECT_EQ(f.payload.value("data", "").find("tick"), std::string::npos) << f.payload;
    }
    EXPECT_TRUE(Events("device:terminal:exit", term).empty());
  }
}

}  // namespace
