// Terminal sessions in process: the Manager with a recording sender, its
// tasks on a task group of the test's, and real shells on a real
// pseudo-terminal (a script in place of the login shell where a test needs
// one).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "observability/logger.h"
#include "platform/pty.h"
#include "terminal/manager.h"
#include "terminal/shell_env.h"
#include "terminal/wire.h"
#include "testutil/processes.h"
#include "testutil/temp_dir.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using platform::pty::Options;
using platform::pty::Process;
using testutil::EventuallyGone;

constexpr auto kLimit = 10s;

struct Event {
  std::string name;
  base::json::Value data;
  std::string term() const { return base::json::StringMember(data, "term"); }
  std::string text() const { return base::json::StringMember(data, "data"); }
  int code() const { return data.value("code", -1); }
};

// The Sender: records what it is given and fails while told to.
class Recorder {
 public:
  // Decides per send whether it fails (the host is away).
  std::function<bool(const Event&)> fail_when;

  base::Error Send(const std::string& event, const std::string& json) {
    auto parsed = base::json::Parse(json);
    EXPECT_TRUE(parsed.ok()) << json;
    Event e{event, parsed.ok() ? *parsed : base::json::Value()};
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_when && fail_when(e)) return base::Error::New("corund: not connected to host");
    sent_.push_back(std::move(e));
    cv_.notify_all();
    return {};
  }

  std::vector<Event> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  // The sent events of one kind for a term.
  std::vector<Event> Of(std::string_view name, const std::string& term) {
    std::vector<Event> out;
    for (auto& e : Sent())
      if (e.name == name && e.term() == term) out.push_back(e);
    return out;
  }
  // All output of a term so far, in order.
  std::string Output(const std::string& term) {
    std::string out;
    for (auto& e : Of(kData, term)) out += e.text();
    return out;
  }
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      lock.unlock();
      bool ok = done();
      lock.lock();
      return ok;
    });
  }
  bool WaitCount(std::string_view name, const std::string& term, size_t n) {
    return WaitUntil([&] { return Of(name, term).size() >= n; });
  }
  bool WaitOutput(const std::string& term, const std::string& s) {
    return WaitUntil([&] { return Output(term).find(s) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> sent_;
};

// Holds shell starts until opened, so a test can act while one starts.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Returns once a start is held at the gate.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return waiting_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false, open_ = false;
};

// Stop tasks held back until released: the shell of a killed or replaced
// terminal may take its time to end, and nothing of it may be sent
// meanwhile.
class HeldStops {
 public:
  // A spawner that holds "terminal-stop" tasks and hands the others on.
  Spawner Wrap(Spawner inner) {
    return [this, inner](std::string name, std::function<void()> task) {
      if (name.find("terminal-stop") == std::string::npos) return inner(std::move(name), std::move(task));
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(std::move(task));
      return true;
    };
  }
  void Release() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks.swap(held_);
    }
    for (auto& t : tasks) t();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> held_;
};

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    observability::Logger::Options o;
    o.level = observability::Level::kDebug;
    o.sinks.push_back([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_ += line;
    });
    logger_ = std::make_shared<observability::Logger>(o);
  }

  void TearDown() override {
    if (!manager_) return;
    held_.Release();
    manager_->KillAll();
    EXPECT_TRUE(tasks_.Join(20s)) << "tasks left running";
    manager_.reset();
  }

  // A Manager whose shells run script under bash (or the login shell when
  // script is empty).
  Manager& Make(std::string script, std::function<void(Manager::Deps&)> adjust = nullptr) {
    Manager::Deps d;
    d.send = [this](const std::string& e, const std::string& j) { return recorder_.Send(e, j); };
    d.root = root_.path();
    d.log = logger_;
    d.spawn = [this](std::string name, std::function<void()> task) { return tasks_.Spawn(name, std::move(task)); };
    d.start = [this, script](const Options& o) -> base::Result<std::shared_ptr<Process>> {
      if (gate_) gate_->Wait();
      Options run = o;
      if (!script.empty()) {
        run.Shell = "/bin/bash";
        run.Args = std::vector<std::string>{"-c", script};
      }
      auto p = platform::pty::Start(run);
      if (p.ok() && after_start_) after_start_(**p);
      std::lock_guard<std::mutex> lock(starts_mu_);
      starts_.push_back(o);
      if (p.ok()) pids_.push_back((*p)->Pid());
      return p;
    };
    if (adjust) adjust(d);
    manager_ = std::make_unique<Manager>(std::move(d));
    return *manager_;
  }

  void Send(std::string_view event, base::json::Value data) {
    manager_->Handle(std::string(event), base::json::Dump(data));
  }
  void Create(const std::string& term, int cols = 80, int rows = 24) {
    Send(kCreate, {{"term", term}, {"cols", cols}, {"rows", rows}});
  }
  void Input(const std::string& term, const std::string& text) { Send(kInput, {{"term", term}, {"data", text}}); }

  void ExpectSilencedAfter(bool replace);

  bool Logged(const std::string& s) {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_.find(s) != std::string::npos;
  }
  bool WaitLogged(const std::string& s) {
    for (int i = 0; i < 1000; ++i) {
      if (Logged(s)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<pid_t> Pids() {
    std::lock_guard<std::mutex> lock(starts_mu_);
    return pids_;
  }
  std::vector<Options> Starts() {
    std::lock_guard<std::mutex> lock(starts_mu_);
    return starts_;
  }

  testutil::TempDir root_;
  Recorder recorder_;
  std::unique_ptr<Gate> gate_;
  // Runs on a started shell before the session gets it.
  std::function<void(Process&)> after_start_;
  HeldStops held_;
  base::TaskGroup tasks_;
  std::unique_ptr<Manager> manager_;

  std::mutex starts_mu_;
  std::vector<Options> starts_;
  std::vector<pid_t> pids_;

  std::shared_ptr<observability::Logger> logger_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(TerminalTest, CharacterSplitAcrossReadsArrivesWhole) {
  Make(R"(printf '\303'; sleep 0.3; printf '\251 done')");
  Create("t1");
  ASSERT_TRUE(recorder_.WaitCount(kExit, "t1", 1));
  EXPECT_EQ(recorder_.Output("t1"), "é done");
}

TEST_F(TerminalTest, ShellExitingByItselfThenResume) {
  Make("printf 'last words'; exit 3");
  Create("t1");
  ASSERT_TRUE(recorder_.WaitCount(kExit, "t1", 1));
  std::vector<std::string> order;
  for (auto& e : recorder_.Sent()) order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{std::string(kReady), std::string(kData), std::string(kExit)}));
  EXPECT_EQ(recorder_.Output("t1"), "last words");
  EXPECT_EQ(recorder_.Of(kExit, "t1")[0].code(), 3);
  EXPECT_EQ(recorder_.Of(kExit, "t1")[0].data.dump(), R"({"code":3,"term":"t1"})");

  Send(kResume, {{"term", "t1"}});
  ASSERT_EQ(recorder_.Of(kExit, "t1").size(), 2u);
  EXPECT_EQ(recorder_.Of(kExit, "t1")[1].code(), kExitNotLive);
}

TEST_F(TerminalTest, ResumeWhileStartingAnswersReadyNowAndAgainOnStart) {
  gate_ = std::make_unique<Gate>();
  Make("sleep 100");
  Create("t1");
  ASSERT_TRUE(gate_->WaitHeld());
  Send(kResume, {{"term", "t1"}});
  EXPECT_EQ(recorder_.Of(kReady, "t1").size(), 1u);
  gate_->Open();
  EXPECT_TRUE(recorder_.WaitCount(kReady, "t1", 2));
  EXPECT_TRUE(recorder_.Of(kExit, "t1").empty());
}

// A size asked for while the shell starts is applied before ready, so the
// shell's first look at its size sees it.
TEST_F(TerminalTest, SizesAreClampedAndAppliedBeforeReady) {
  gate_ = std::make_unique<Gate>();
  Make("read x; stty size");
  Create("t1", 0, -5);
  ASSERT_TRUE(gate_->WaitHeld());
  Send(kResize, {{"term", "t1"}, {"cols", 5000}, {"rows", 30}});
  gate_->Open();
  ASSERT_TRUE(recorder_.WaitCount(kReady, "t1", 1));
  Input("t1", "\n");
  ASSERT_TRUE(recorder_.WaitCount(kExit, "t1", 1));
  EXPECT_NE(recorder_.Output("t1").find("30 1000"), std::string::npos) << recorder_.Output("t1");
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_EQ(Starts()[0].Cols, 80);
  EXPECT_EQ(Starts()[0].Rows, 24);
  EXPECT_EQ(Starts()[0].Dir, root_.path());
}

TEST_F(TerminalTest, InputBeforeStartIsWrittenInOrder) {
  gate_ = std::make_unique<Gate>();
  Make(R"(read a; read b; echo "got:$a,$b")");
  Create("t1");
  ASSERT_TRUE(gate_->WaitHeld());
  Input("t1", "a1\n");
  Input("t1", "");  // nothing to type
  Input("t1", "a2\n");
  gate_->Open();
  ASSERT_TRUE(recorder_.WaitOutput("t1", "got:a1,a2"));
}

TEST_F(TerminalTest, KillEndsTheShellWithoutExit) {
  Make("echo up; sleep 100");
  Create("t1");
  ASSERT_TRUE(recorder_.WaitOutput("t1", "up"));
  Send(kKill, {{"term", "t1"}});
  ASSERT_EQ(Pids().size(), 1u);
  EXPECT_TRUE(EventuallyGone(Pids()[0]));
  ASSERT_TRUE(WaitLogged("terminal: shell exited"));
  // Nothing is live under the id any more.
  Send(kKill, {{"term", "t1"}});
  Input("t1", "echo again\n");
  Send(kResize, {{"term", "t1"}, {"cols", 100}, {"rows", 40}});
  EXPECT_TRUE(tasks_.Join(kLimit));
  EXPECT_TRUE(recorder_.Of(kExit, "t1").empty());
  EXPECT_EQ(Pids().size(), 1u);
}

TEST_F(TerminalTest, CreateOverALiveIdReplacesItsShell) {
  Make("echo up; sleep 100");
  Create("t1");
  ASSERT_TRUE(recorder_.WaitOutput("t1", "up"));
  Create("t1");
  ASSERT_TRUE(recorder_.WaitCount(kReady, "t1", 2));
  ASSERT_EQ(Pids().size(), 2u);
  EXPECT_TRUE(EventuallyGone(Pids()[0]));
  EXPECT_FALSE(testutil::Gone(Pids()[1]));
  EXPECT_TRUE(recorder_.Of(kExit, "t1").empty());
}

// A kill, or a create over the same id, silences the old shell before the
// next event is handled: with its stop held back it goes on printing, and
// none of that (nor what was read before) reaches the host.
void TerminalTest::ExpectSilencedAfter(bool replace) {
  Make("while :; do echo tick-$$; sleep 0.005; done", [&](Manager::Deps& d) { d.spawn = held_.Wrap(d.spawn); });
  Create("t1");
  ASSERT_TRUE(recorder_.WaitOutput("t1", "tick-"));
  ASSERT_EQ(Pids().size(), 1u);
  const std::string old_tick = "tick-" + std::to_string(Pids()[0]);
  if (replace) Create("t1");
  else Send(kKill, {{"term", "t1"}});
  const size_t at_event = recorder_.Sent().size();
  std::this_thread::sleep_for(300ms);
  auto sent = recorder_.Sent();
  for (size_t i = at_event; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].text().find(old_tick), std::string::npos) << sent[i].name << " " << sent[i].text();
    EXPECT_NE(sent[i].name, kExit);
  }
  if (!replace) {
    EXPECT_EQ(sent.size(), at_event);
  }
  held_.Release();
  EXPECT_TRUE(EventuallyGone(Pids()[0]));
}

TEST_F(TerminalTest, NothingOfAKilledShellIsSentAfterTheKill) { ExpectSilencedAfter(false); }
TEST_F(TerminalTest, NothingOfAReplacedShellIsSentAfterTheCreate) { ExpectSilencedAfter(true); }

// A kill while the shell starts: no ready, no output, no exit, even when
// the shell is up before the stop task runs.
TEST_F(TerminalTest, KillWhileStartingSendsNothing) {
  gate_ = std::make_unique<Gate>();
  Make("echo up; sleep 100", [&](Manager::Deps& d) { d.spawn = held_.Wrap(d.spawn); });
  Create("t1");
  ASSERT_TRUE(gate_->WaitHeld());
  Send(kKill, {{"term", "t1"}});
  gate_->Open();
  for (int i = 0; i < 1000 && Pids().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(recorder_.Sent().empty()) << recorder_.Sent()[0].name;
  held_.Release();
  ASSERT_EQ(Pids().size(), 1u);
  EXPECT_TRUE(EventuallyGone(Pids()[0]));
}

TEST_F(TerminalTest, KillAllEndsEveryShellWithoutExit) {
  Make("echo up; sleep 100");
  for (const char* t : {"a", "b", "c"}) Create(t);
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(recorder_.WaitOutput(t, "up"));
  manager_->KillAll();
  ASSERT_TRUE(tasks_.Join(kLimit));
  for (pid_t pid : Pids()) EXPECT_TRUE(EventuallyGone(pid));
  for (const char* t : {"a", "b", "c"}) EXPECT_TRUE(recorder_.Of(kExit, t).empty()) << t;
}

TEST_F(TerminalTest, ShellEnvironmentLeavesOutTheDaemonsSecrets) {
  Make("printenv; exit 0", [](Manager::Deps& d) {
    d.env = [] {
      return ShellEnv({"PATH=/usr/bin:/bin", "CORUND_TICKET=t-1", "zt_session_id=s-1", "X_BEARER=b-1",
                       "minimax_api_key=k-1", "TERM=dumb", "=hidden", "KEEP_ME=yes", "Colorterm=no"});
    };
  });
  Create("t1");
  ASSERT_TRUE(recorder_.WaitCount(kExit, "t1", 1));
  std::string out = recorder_.Output("t1");
  for (const char* gone : {"CORUND_TICKET", "zt_session_id", "X_BEARER", "minimax_api_key", "TERM=dumb", "hidden",
                           "Colorterm"})
    EXPECT_EQ(out.find(gone), std::string::npos) << gone << " in\n" << out;
  for (const char* kept : {"KEEP_ME=yes\r\n", "TERM=xterm-256color\r\n", "COLORTERM=truecolor\r\n"})
    EXPECT_NE(out.find(kept), std::string::npos) << kept << " not in\n" << out;
}

TEST_F(TerminalTest, NoShellFoundShowsRedTextThenExitOne) {
  Make("", [](Manager::Deps& d) {
    d.start = [](const Options& o) { return platform::pty::Start(o, [](std::string_view) { return std::string(); }); };
  });
  Create("t1");
  ASSERT_TRUE(recorder_.WaitCount(kExit, "t1", 1));
  auto sent = recorder_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, kData);
  EXPECT_EQ(sent[0].text(), "\r\n\x1b[31mCould not start a shell on this computer: pty: no shell found\x1b[0m\r\n");
  EXPECT_EQ(sent[1].name, kExit);
  EXPECT_EQ(sent[1].code(), kExitStartFailed);
  EXPECT_TRUE(Logged("terminal: shell failed to start"));
  // Not live: a resume says so.
  Send(kResume, {{"term", "t1"}});
  EXPECT_EQ(recorder_.Of(kExit, "t1").back().code(), kExitNotLive);
}

// 2 MiB of three-byte characters, then a marker, printed while the host is
// away. Sends fail until one offers the marker (all output is held by
// then); the next one is the first to go through.
TEST_F(TerminalTest, OutputHeldWhileTheHostIsAwayKeepsTheNewest512KiB) {
  std::string euro = "\xe2\x82\xac";
  std::string content;
  while (content.size() < (2u << 20)) content += euro;
  content += "END";
  ASSERT_FALSE(base::WriteFileAtomic(root_.path() + "/big.txt", content, 0600));

  std::atomic<bool> away{true};
  recorder_.fail_when = [&](const Event& e) {
    if (!away.load()) return false;
    if (e.name == kData && e.text().ends_with("END")) away.store(false);  // this one still fails
    return true;
  };
  Make("cat big.txt; exit 0");
  Create("t1");
  ASSERT_TRUE(recorder_.WaitCount(kExit, "t1", 1));

  std::string want = content.substr(content.size() - 524288);
  while (!want.empty() && (static_cast<unsigned char>(want[0]) & 0xC0) == 0x80) want.erase(0, 1);
  auto data = recorder_.Of(kData, "t1");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].text().size(), want.size());
  EXPECT_TRUE(data[0].text() == want) << "the held output is not the newest 512 KiB";
  EXPECT_TRUE(recorder_.Of(kReady, "t1").empty());  // lost while away, as ready events are
}

// Input typed while the shell starts is held up to 1 MiB; the rest is
// dropped, and the shell gets exactly the first MiB: the script's "D" says
// 1 MiB has come, and the byte after it must be the "Z" typed then, not
// more of what was held. The terminal is raw before any input reaches it
// (the start waits for the shell's "R"), so every byte passes as it is.
TEST_F(TerminalTest, InputHeldWhileStartingIsCappedAtOneMiB) {
  gate_ = std::make_unique<Gate>();
  after_start_ = [](Process& p) {
    char c = 0;
    while (c != 'R') {
      auto n = p.Read(&c, 1);
      if (!n.ok() || *n == 0) return;
    }
  };
  Make("stty raw -echo; printf R; head -c 1048576 | tr -d x; printf D; head -c 1; exit 0");
  Create("t1");
  ASSERT_TRUE(gate_->WaitHeld());
  const std::string chunk(1024, 'x');
  for (int i = 0; i < 1536; ++i) Input("t1", chunk);
  EXPECT_TRUE(Logged("terminal: input dropped"));
  gate_->Open();
  ASSERT_TRUE(recorder_.WaitOutput("t1", "D"));
  Input("t1", "Z");
  ASSERT_TRUE(recorder_.WaitCount(kExit, "t1", 1));
  EXPECT_EQ(recorder_.Output("t1"), "DZ");
}

// A shell that takes no more input: what is typed afterwards is dropped,
// not held for a writer that will never come back.
class DeafShell : public Process {
 public:
  base::Result<size_t> Read(char*, size_t) override {
    closed_.Wait();
    return size_t{0};
  }
  base::Error Write(std::string_view) override {
    writes_++;
    return base::Error::New("write /dev/ptmx: input/output error");
  }
  base::Error Resize(uint16_t, uint16_t) override { return {}; }
  base::Result<int> Wait() override {
    closed_.Wait();
    return 1;
  }
  base::Error Kill() override { return Close(); }
  base::Error Close() override {
    closed_.Raise();
    return {};
  }
  int Pid() const override { return 0; }
  std::atomic<int> writes_{0};

 private:
  base::Signal closed_;
};

TEST_F(TerminalTest, InputForAShellThatTakesNoneIsDropped) {
  auto deaf = std::make_shared<DeafShell>();
  Make("", [&](Manager::Deps& d) { d.start = [deaf](const Options&) { return std::shared_ptr<Process>(deaf); }; });
  Create("t1");
  ASSERT_TRUE(recorder_.WaitCount(kReady, "t1", 1));
  Input("t1", "first\n");
  bool dropped = false;
  for (int i = 0; i < 1000 && !dropped; ++i) {
    Input("t1", "more\n");
    dropped = Logged("shell input closed");
    if (!dropped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(deaf->writes_.load(), 1);
}

TEST_F(TerminalTest, BadFramesAreLoggedAndDropped) {
  Make("exit 0");
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {kCreate, "not json"},
      {kCreate, R"({"term":""})"},
      {kCreate, R"({"cols":80})"},
      {kCreate, R"({"term":"t1","cols":"wide"})"},
      {kResize, R"({"term":"t1","rows":1.5})"},
      {kInput, R"(["t1"])"},
  };
  for (const auto& [event, data] : cases) {
    {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.clear();
    }
    manager_->Handle(std::string(event), data);
    EXPECT_TRUE(Logged("terminal: bad frame")) << data;
    EXPECT_TRUE(Logged(std::string(event))) << data;
  }
  EXPECT_TRUE(tasks_.Join(kLimit));
  EXPECT_TRUE(Starts().empty());
  EXPECT_TRUE(recorder_.Sent().empty());
}

}  // namespace
}  // namespace terminal
