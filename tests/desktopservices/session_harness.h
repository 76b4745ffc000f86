// A session service wired to stand-ins: a platform and a sign-in provider
// that record what they are asked, a scripted launcher whose daemons are
// real stand-in processes (fake-corund) under the real supervisor, a host
// session list the test switches online, and a clock whose waits pass
// virtual time quickly.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "desktopservices/session_service.h"
#include "launcher/daemon_process.h"
#include "launcher/fake_daemon.h"
#include "testutil/temp_dir.h"

namespace sessiontest {

using namespace std::chrono_literals;
using desktopservices::State;

// Records each URL it is asked to open, and the autostart setting, under mu. Tests read opened and
// set open_fails while holding the same lock.
class FakePlatform : public desktopservices::Platform {
 public:
  bool AutostartEnabled() override {
    std::lock_guard<std::mutex> lock(mu);
    return autostart;
  }
  base::Error OpenURL(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu);
    opened.push_back(url);
    return open_fails ? base::Error::New("no browser") : base::Error();
  }
  base::Error SetAutostart(bool on) override {
    std::lock_guard<std::mutex> lock(mu);
    autostart = on;
    return {};
  }
  std::mutex mu;
  bool autostart = false;
  bool open_fails = false;
  std::vector<std::string> opened;
};

// Signed in while header holds a value. A browser sign-in opens a page,
// then waits for Approve (signed in) or for its context to end.
class FakeAuth : public desktopservices::AuthProvider {
 public:
  // Being signed in just means a header is stored. An empty header gives the 'no token stored'
  // error that the service wraps in its sign-out text.
  base::Result<std::string> GetAuthHeader(const base::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (header_.empty()) return base::Error::New("no token stored");
    return header_;
  }
  base::Error LoginInBrowser(const base::Context& ctx, const OpenFunc& open) override {
    // The page goes through the caller's open function. Only an error returned by that function
    // ends the sign-in here, before any wait.
    base::Error opened = open("http://issuer.test/oauth2/auth?state=s");
    if (opened) return opened;
    std::unique_lock<std::mutex> lock(mu_);
    // The callback wakes the wait when the context is cancelled or runs out. It takes mu_ before
    // notifying, so the wake cannot fall between the predicate check and the sleep.
    uint64_t reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    cv_.wait(lock, [&] { return approved_ || ctx.IsDone(); });
    // The lock is released around RemoveOnDone because the registered callback takes mu_ itself.
    lock.unlock();
    ctx.RemoveOnDone(reg);
    lock.lock();
    // With no approval, the context has ended. Wrapping ctx.Err() gives the 'context deadline
    // exceeded' text seen once the sign-in limit passes.
    if (!approved_) return base::Errorf("wait for the browser: %w", ctx.Err());
    // Each approval is used up, so one Approve lets exactly one sign-in finish. The stored header
    // then makes GetAuthHeader succeed.
    approved_ = false;
    header_ = "Bearer tok-1";
    return {};
  }
  base::Error Logout(const base::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    header_.clear();
    ++logouts;
    return {};
  }
  void SetHeader(std::string h) {
    std::lock_guard<std::mutex> lock(mu_);
    header_ = std::move(h);
  }
  void Approve() {
    std::lock_guard<std::mutex> lock(mu_);
    approved_ = true;
    cv_.notify_all();
  }
  std::atomic<int> logouts{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string header_;
  bool approved_ = false;
};

// What the scripted launcher does at each start (the default: kLives).
enum class Next { kLives, kFails, kPortOnly, kNothing };

class Harness {
 public:
  Harness() {
    // Every start goes through the same scripted Start: the service's first start and Supervise's
    // restarts alike.
    hooks.start = [this](const base::Context& ctx, const launcher::StartOptions& o) { return Start(ctx, o); };
    // A non-zero live_port tells the service that a daemon started elsewhere already serves the
    // workspace. Each ask is counted, so tests can wait for a number of polls.
    hooks.live_port = [this](const std::string&, const std::string& server) {
      live_port_asks++;
      return live_port.load();
    };
    hooks.supervise = [this](const base::Context& ctx, std::optional<launcher::StartResult> first,
                             const launcher::FreshBearerFunc& fresh, const launcher::SuperviseEventFunc& on_event,
                             launcher::StartOptions opts) {
      // With hang_supervise set, the run blocks until hang_release is raised, even after
      // cancellation, which lets tests reach Stop's time limit. The destructor raises it, so the
      // test can end.
      if (hang_supervise) {
        hang_release.Wait();  // ignores ctx on purpose
        return base::Error();
      }
      launcher::SuperviseDeps deps;
      // Supervise needs a real StartResult, so a scripted kNothing becomes an error here.
      deps.start = [this](const base::Context& c, const launcher::StartOptions& o) -> base::Result<launcher::StartResult> {
        auto r = Start(c, o);
        if (!r.ok()) return r.error();
        if (!r->has_value()) return base::Error::New("nothing started");
        return **r;
      };
      // Between restarts there is a fixed 20ms real pause, which returns false if the context ends
      // first.
      deps.pause = [](const base::Context& c, std::chrono::milliseconds) { return !c.WaitFor(20ms); };
      deps.now = [] { return std::chrono::steady_clock::now(); };
      return launcher::Supervise(ctx, std::move(first), fresh, on_event, std::move(opts), deps);
    };
    hooks.fingerprint = [] { return base::Result<std::string>(std::string("fp-me")); };
    hooks.projects = [this](const base::Context&, const std::string&, const std::string& token,
                            const std::string& home) -> base::Result<std::vector<desktopservices::Project>> {
      std::lock_guard<std::mutex> lock(mu_);
      if (projects_fail) return base::Error::New("list projects: HTTP 500");
      return projects;
    };
    hooks.host_name = [] { return std::string("box"); };
    hooks.list_sessions = [this](const base::Context&, const std::string&,
                                 const std::string&) -> base::Result<std::vector<desktopservices::DeviceSession>> {
      std::lock_guard<std::mutex> lock(mu_);
      list_calls++;
      std::vector<desktopservices::DeviceSession> out = sessions;
      if (online)
        for (const auto& id : started_servers_) out.push_back({"s-" + id, "fp-me", "box", "", "", id, false, "online"});
      return out;
    };
    // Each workspace's daemon data goes under tmp/state/<server>, and CorundDataDir reports this
    // path.
    hooks.state_dir = [this](const std::string& host, const std::string& server) -> base::Result<std::string> {
      return tmp.path() + "/state/" + server;
    };
    hooks.clock.now = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return virtual_now_;
    };
    // A wait moves the virtual clock forward by the whole requested duration but sleeps only 5ms
    // of real time, so long back-offs pass quickly. It returns true when the wait ran out, and
    // false when the context ended.
    hooks.clock.wait = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        virtual_now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
      }
      return !ctx.WaitFor(5ms);
    };
  }

  ~Harness() {
    hang_release.Raise();
    service.reset();
    for (auto& d : daemons_) d->Kill(500ms);
  }

  // Builds the service; the host is a loopback port nobody answers on.
  desktopservices::SessionService& Make() {
    // Hooks and fields are handed over in this call, so set them before Make. Every state the
    // service emits is recorded.
    service = std::make_unique<desktopservices::SessionService>(
        platform, [this](const State& s) { Record(s); }, host, tmp.path(), auth, hooks);
    return *service;
  }

  // Waits until the current state satisfies pred; the state then.
  State WaitState(const std::function<bool(const State&)>& pred, std::chrono::seconds limit = 30s) {
    // Polls every 5ms in real time. On timeout it records a failure with the last state as JSON
    // and returns that state, so the test goes on.
    auto end = std::chrono::steady_clock::now() + limit;
    State s = service->CurrentState();
    while (!pred(s)) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "state never matched; last: " << desktopservices::StateJSON(s);
        return s;
      }
      std::this_thread::sleep_for(5ms);
      s = service->CurrentState();
    }
    return s;
  }
  State WaitPhase(std::string_view p, std::chrono::seconds limit = 30s) {
    return WaitState([&](const State& s) { return s.Phase == p; }, limit);
  }

  std::vector<State> Emitted() {
    std::lock_guard<std::mutex> lock(mu_);
    return emitted_;
  }
  std::vector<std::string> Phases() {
    std::vector<std::string> out;
    // Merges runs of the same phase into one entry, so the phase order can be compared however
    // many updates each phase emitted.
    for (const auto& s : Emitted())
      if (out.empty() || out.back() != s.Phase) out.push_back(s.Phase);
    return out;
  }
  std::vector<launcher::StartOptions> Starts() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }
  std::vector<std::shared_ptr<launcher::SpawnedCorund>> Daemons() {
    std::lock_guard<std::mutex> lock(mu_);
    return daemons_;
  }
  void Script(std::initializer_list<Next> steps) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.insert(script_.end(), steps);
  }
  void SetOnline(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    online = on;
  }

  testutil::TempDir tmp;
  // Nothing listens on this free loopback port, so the service's own requests to the host fail.
  std::string host = "http://127.0.0.1:" + std::to_string(launchertest::FreePort());
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
  desktopservices::SessionHooks hooks;
  std::unique_ptr<desktopservices::SessionService> service;

  std::atomic<int> live_port{0};
  std::atomic<int> live_port_asks{0};
  bool hang_supervise = false;
  base::Signal hang_release;
  // Guarded by mu_ (set before Make or through the setters).
  std::vector<desktopservices::Project> projects;
  std::vector<desktopservices::DeviceSession> sessions;
  bool projects_fail = false;
  bool online = true;
  int list_calls = 0;

 private:
  base::Result<std::optional<launcher::StartResult>> Start(const base::Context&, const launcher::StartOptions& o) {
    Next n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      starts_.push_back(o);
      // An empty script means kLives, so tests script only the starts that should differ.
      n = script_.empty() ? Next::kLives : script_.front();
      if (!script_.empty()) script_.pop_front();
    }
    if (n == Next::kFails) return base::Error::New("credentials endpoint returned HTTP 401: expired");
    if (n == Next::kNothing) return std::optional<launcher::StartResult>();
    launcher::StartResult r;
    // With no ServerID, the answer is 'ws-new' when AutoCreate is set, and an empty id otherwise.
    r.ServerID = o.ServerID.empty() ? (o.AutoCreate ? "ws-new" : "") : o.ServerID;
    if (n == Next::kPortOnly) {
      r.ServerID = o.ServerID;  // a reused daemon serves a known workspace
      // A port-only result has no process behind it. Its ServerID is passed through even when
      // empty, which the service reports as the host naming no workspace.
      r.Corund = launcher::SpawnedCorund::PortOnly(1234);
      return std::optional<launcher::StartResult>(r);
    }
    r.Corund = Daemon();
    if (!r.Corund) return base::Error::New("stand-in daemon did not start");
    std::lock_guard<std::mutex> lock(mu_);
    // Only workspaces with a started daemon become online sessions in list_sessions.
    started_servers_.push_back(r.ServerID);
    return std::optional<launcher::StartResult>(r);
  }

  std::shared_ptr<launcher::SpawnedCorund> Daemon() {
    launcher::DaemonSpawnOptions o;
    o.BinPath = launchertest::FakeCorund();
    o.MCPPort = launchertest::FreePort();
    o.Label = "box";
    std::string dir;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // daemons_.size() + pending_++ gives each spawn its own folder, even for spawns running at
      // once. For example, the first spawn gets d0, and once it is stored the next gets d2.
      dir = tmp.path() + "/d" + std::to_string(daemons_.size() + pending_++);
    }
    o.LogFile = dir + "/corund.log";
    o.PIDFile = dir + "/corund.pid";
    o.PortFile = dir + "/corund.port";
    o.ReadyTimeout = 10s;
    // A failed spawn returns null, and Start turns that into an error.
    auto h = launcher::Spawn(base::Context::Background(), o);
    if (!h.ok()) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    daemons_.push_back(*h);
    return *h;
  }

  void Record(const State& s) {
    std::lock_guard<std::mutex> lock(mu_);
    emitted_.push_back(s);
  }

  std::mutex mu_;
  std::vector<State> emitted_;
  std::vector<launcher::StartOptions> starts_;
  std::deque<Next> script_;
  std::vector<std::string> started_servers_;
  std::vector<std::shared_ptr<launcher::SpawnedCorund>> daemons_;
  int pending_ = 0;
  // Begins at the clock's epoch and moves only through hooks.clock.wait.
  std::chrono::steady_clock::time_point virtual_now_{};
};

}  // namespace sessiontest
