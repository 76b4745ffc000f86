// Supervise with a replaceable start that hands out stand-in daemons.
#include <gtest/gtest.h>

#include <signal.h>

#include <deque>
#include <thread>

#include "launcher/daemon_process.h"
#include "launcher/fake_daemon.h"
#include "launcher/supervise.h"
#include "testutil/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// What the scripted start does on each call.
enum class Next { kLives, kDies, kFails, kPortOnly };

// Supervision swaps Supervise's start, pause and clock for scripted lambdas through SuperviseDeps,
// so each test decides how every restart ends and can read back the options, pauses and events
// that resulted.
class Supervision : public ::testing::Test {
 protected:
  void TearDown() override {
    // Kills every daemon this fixture spawned, allowing 500 ms for each, so processes from a test
    // that failed before cancelling do not outlive it.
    for (auto& h : spawned_) h->Kill(500ms);
  }

  // A stand-in daemon; one that dies ends 800 ms after it binds.
  std::shared_ptr<launcher::SpawnedCorund> Daemon(bool dies) {
    launcher::DaemonSpawnOptions o;
    o.BinPath = launchertest::FakeCorund();
    o.MCPPort = launchertest::FreePort();
    o.Label = "box";
    // The directory is named after the count of daemons spawned so far (d0, d1, ...), so each
    // restart gets its own log, pid and port files.
    std::string dir = tmp_.path() + "/d" + std::to_string(spawned_.size());
    o.LogFile = dir + "/corund.log";
    o.PIDFile = dir + "/corund.pid";
    o.PortFile = dir + "/corund.port";
    o.ReadyTimeout = 5s;
    if (dies) o.ExtraEnv = {"FAKE_EXIT_AFTER_MS=800"};
    auto h = launcher::Spawn(base::Context::Background(), o);
    EXPECT_TRUE(h.ok()) << h.error().Message();
    // On a failed Spawn the expectation has already recorded the error; the null handle then
    // travels inside the StartResult built by Result.
    if (!h.ok()) return nullptr;
    spawned_.push_back(*h);
    return *h;
  }
  // Every result carries server id "srv-1", which ExitsAndRestarts checks on each start and each
  // "respawned" event. kPortOnly gives a handle holding only port 1234 and no process, which
  // NothingToSuperviseWithAPortOnlyHandle expects Supervise to leave alone.
  launcher::StartResult Result(Next n) {
    launcher::StartResult r{"srv-1", "", "", true, nullptr};
    r.Corund = n == Next::kPortOnly ? launcher::SpawnedCorund::PortOnly(1234) : Daemon(n == Next::kDies);
    return r;
  }

  launcher::SuperviseDeps Deps() {
    launcher::SuperviseDeps d;
    // Each start records its options for the bearer checks and advances the fake clock by
    // start_step_. It then takes the next scripted outcome, and an empty script means a daemon
    // that lives. It holds mu_, the lock the event callback and Kinds also take.
    d.start = [this](const base::Context&, const launcher::StartOptions& o) -> base::Result<launcher::StartResult> {
      std::lock_guard<std::mutex> lock(mu_);
      starts_.push_back(o);
      clock_ += start_step_;
      Next n = script_.empty() ? Next::kLives : script_.front();
      if (!script_.empty()) script_.pop_front();
      // The cases expect this text after the "respawn corund: " prefix in Supervise's final error.
      if (n == Next::kFails) return base::Error::New("credentials endpoint returned HTTP 401: expired");
      return Result(n);
    };
    // The pause never sleeps, so backoff tests finish quickly. It only records the requested wait
    // and reports false once the context is done. With cancel_in_pause_ set, it cancels first, so
    // that check fails.
    d.pause = [this](const base::Context& ctx, std::chrono::milliseconds w) {
      pauses_.push_back(w);
      if (cancel_in_pause_) cancel_();
      return !ctx.IsDone();
    };
    // The clock moves only when start runs. With start_step_ at zero every exit seems to happen at
    // the same instant.
    d.now = [this] { return clock_; };
    return d;
  }
  // Runs Supervise on a task of its own; events collected.
  void Run(std::optional<launcher::StartResult> first, launcher::FreshBearerFunc fresh = {}) {
    launcher::StartOptions opts;
    opts.Bearer = "old";
    // Assigning to a std::thread that is still joinable terminates the program, so an earlier
    // runner must be joined first.
    if (runner_.joinable()) runner_.join();
    // The thread captures its own copy of the signal pointer, so it raises the signal it started
    // with even after a test replaces finished_ for the next run.
    auto done = finished_;
    runner_ = std::thread([this, first, fresh, opts, done] {
      // result_ is written on the runner thread. Tests read it only after Finish has joined that
      // thread.
      result_ = launcher::Supervise(ctx_, first, fresh, [this](const launcher::SuperviseEvent& e) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(e);
      }, opts, Deps());
      done->Raise();
    });
  }
  std::vector<std::string> Kinds() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> k;
    for (auto& e : events_) k.push_back(e.Kind);
    return k;
  }
  // Polls every 10 ms until at least n events have arrived or the limit passes. It returns whether
  // the count was reached.
  bool WaitKinds(size_t n, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Kinds().size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return Kinds().size() >= n;
  }
  void Finish() {
    // Supervise gets 15 s to return on its own. If it has not, the context is cancelled so the
    // join below cannot hang.
    if (!finished_->WaitFor(15s)) cancel_();
    if (runner_.joinable()) runner_.join();
  }

  testutil::TempDir tmp_;
  // cc_ is declared before ctx_ and cancel_, so it is built first and they copy from it.
  // ExitsAndRestarts reassigns all three for each case.
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = cc_.first;
  base::CancelFunc cancel_ = cc_.second;
  std::mutex mu_;
  std::deque<Next> script_;
  std::vector<launcher::StartOptions> starts_;
  std::vector<std::chrono::milliseconds> pauses_;
  bool cancel_in_pause_ = false;
  std::chrono::steady_clock::time_point clock_{};
  std::chrono::seconds start_step_{0};  // how far the clock moves at each start
  std::vector<launcher::SuperviseEvent> events_;
  std::vector<std::shared_ptr<launcher::SpawnedCorund>> spawned_;
  base::Error result_;
  std::shared_ptr<base::Signal> finished_ = std::make_shared<base::Signal>();
  std::thread runner_;
};

// Cancelling while the first daemon lives should produce only "stopped" and a nil error. The
// daemon's Done signal must also fire within 2 s, which shows the cancel ended the process.
TEST_F(Supervision, CancelStopsTheDaemon) {
  auto first = Result(Next::kLives);
  Run(first);
  std::this_thread::sleep_for(100ms);
  cancel_();
  Finish();
  EXPECT_FALSE(result_);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"stopped"}));
  EXPECT_TRUE(first.Corund->Done()->WaitFor(2s));
}

// Both a port-only handle and no first result make Supervise return nil without any event.
TEST_F(Supervision, NothingToSuperviseWithAPortOnlyHandle) {
  Run(Result(Next::kPortOnly));
  Finish();
  EXPECT_FALSE(result_);
  EXPECT_TRUE(Kinds().empty());
  // The first run has already raised the old signal, so the second run needs a fresh one or Finish
  // would return at once.
  finished_ = std::make_shared<base::Signal>();
  Run(std::nullopt);
  Finish();
  EXPECT_TRUE(Kinds().empty());
}

TEST_F(Supervision, ExitsAndRestarts) {
  struct Case {
    std::string name;
    std::deque<Next> script;
    std::string fresh;  // the fresh bearer, "" for none
    std::vector<std::string> want;
    std::string want_err;
    std::vector<std::string> bearers;  // of each start
  } cases[] = {
      {"restart succeeds", {Next::kLives}, "", {"exited", "respawned", "stopped"}, "", {"old"}},
      {"fresh bearer rescues and is kept",
       {Next::kFails, Next::kDies, Next::kLives}, "new",
       {"exited", "respawned", "exited", "respawned", "stopped"}, "", {"old", "new", "new"}},
      {"both attempts fail", {Next::kFails, Next::kFails}, "new", {"exited", "failed"},
       "respawn corund: credentials endpoint returned HTTP 401: expired", {"old", "new"}},
      {"empty fresh bearer: no second attempt", {Next::kFails}, "", {"exited", "failed"},
       "respawn corund: credentials endpoint returned HTTP 401: expired", {"old"}},
      {"three exits in a row restart at once",
       {Next::kDies, Next::kDies, Next::kLives}, "",
       {"exited", "respawned", "exited", "respawned", "exited", "respawned", "stopped"}, "", {"old", "old", "old"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty records and a new cancellable context, because the previous case
    // cancelled its own.
    events_.clear();
    starts_.clear();
    pauses_.clear();
    finished_ = std::make_shared<base::Signal>();
    cc_ = base::WithCancel(base::Context::Background());
    ctx_ = cc_.first;
    cancel_ = cc_.second;
    script_ = c.script;
    // The first daemon always dies, so every case opens with "exited". Example: in "fresh bearer
    // rescues and is kept", the start with "old" fails and the retry with "new" dies. The next
    // start still uses "new", which gives bearers {"old", "new", "new"}.
    Run(Result(Next::kDies), [&](const base::Context&) { return base::Result<std::string>(c.fresh); });
    // A run that should end in "stopped" is waited on up to the event before it and then
    // cancelled. A run that ends in "failed" must return by itself. For example, "restart
    // succeeds" waits for 2 of its 3 events.
    size_t before_stop = c.want.back() == "stopped" ? c.want.size() - 1 : c.want.size();
    ASSERT_TRUE(WaitKinds(before_stop)) << testing::PrintToString(Kinds());
    if (c.want.back() == "stopped") {
      std::this_thread::sleep_for(100ms);
      cancel_();
    }
    Finish();
    EXPECT_EQ(Kinds(), c.want);
    EXPECT_EQ(result_ ? result_.Message() : "", c.want_err);
    std::vector<std::string> bearers;
    for (auto& s : starts_) {
      bearers.push_back(s.Bearer);
      EXPECT_EQ(s.ServerID, "srv-1");
    }
    EXPECT_EQ(bearers, c.bearers);
    // At most three exits happen in any case, and the clock never moves, so no case reaches the
    // backoff.
    EXPECT_TRUE(pauses_.empty());
    for (auto& e : events_) {
      if (e.Kind == "respawned") {
        EXPECT_EQ(e.Result->ServerID, "srv-1");
      }
    }
  }
}

// A daemon that keeps dying: the first three exits within a minute restart
// at once, then the pauses grow 1 s, 2 s, 4 s; an exit after a quiet
// minute restarts at once again.
TEST_F(Supervision, BackoffFromTheFourthExitWithinAMinute) {
  // The first daemon and five scripted ones die, giving 6 exits and 6 restarts, 12 events in all.
  // The fourth, fifth and sixth exits fall within the same unchanged minute, so they ask for 1 s,
  // 2 s and 4 s.
  script_ = {Next::kDies, Next::kDies, Next::kDies, Next::kDies, Next::kDies, Next::kLives};
  Run(Result(Next::kDies));
  ASSERT_TRUE(WaitKinds(12)) << testing::PrintToString(Kinds());
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
  cancel_();
  Finish();
  EXPECT_EQ(Kinds().back(), "stopped");
}

TEST_F(Supervision, ExitsSpreadOverMoreThanAMinuteNeverWait) {
  // Each start moves the clock 61 s, so no minute ever holds more than one exit. The five exits
  // and five restarts give 10 events.
  start_step_ = 61s;
  script_ = {Next::kDies, Next::kDies, Next::kDies, Next::kDies, Next::kLives};
  Run(Result(Next::kDies));
  ASSERT_TRUE(WaitKinds(10)) << testing::PrintToString(Kinds());
  EXPECT_TRUE(pauses_.empty());
  cancel_();
  Finish();
}

TEST_F(Supervision, CancelDuringTheBackoffStops) {
  script_ = {Next::kDies, Next::kDies, Next::kDies, Next::kLives};
  // The fourth exit asks for a pause, the pause cancels, and Supervise stops without a fourth
  // start. That gives starts_ a size of 3 and a nil result.
  cancel_in_pause_ = true;
  Run(Result(Next::kDies));
  Finish();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"exited", "respawned", "exited", "respawned", "exited", "respawned",
                                               "exited", "stopped"}));
  EXPECT_EQ(starts_.size(), 3u);
  EXPECT_FALSE(result_);
}

}  // namespace
