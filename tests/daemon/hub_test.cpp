// The hub: what New builds from the flags and its collaborators, what makes
// it fail, the ordered and repeatable Shutdown, and the registration tables.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "agentproto/global_agent.h"
#include "base/files.h"
#include "base/format.h"
#include "classifier/encoder.h"
#include "classifier/history.h"
#include "classifier/eval_log.h"
#include "classifier/loop_gates.h"
#include "classifier/routing_state.h"
#include "daemon/daemon.h"
#include "identity/identity.h"
#include "observability/logger.h"
#include "providers/provider.h"
#include "runtimes/runtime.h"
#include "runtimes/session_store.h"
#include "session_state_testutil.h"

namespace corund::daemon {
namespace {

// The session folder lives under $HOME: every test of the daemon binary gets
// a home of its own instead of the user's.
class TempHome : public ::testing::Environment {
 public:
  // Runs once before any test in the binary: mkdtemp fills in the XXXXXX of the writable template
  // in place, and setenv with overwrite set points HOME at the new folder. Because the session
  // folder is placed under $HOME, every hub built afterwards writes its session files here and
  // never into the user's real home.
  void SetUp() override {
    std::string tmpl = base::JoinPath(base::TempDir(), "hub-home-XXXXXX");
    path_ = ::mkdtemp(tmpl.data());
    ::setenv("HOME", path_.c_str(), 1);
  }
  // Runs once after the last test and deletes the whole temporary home, including the session
  // folders the hubs created inside it.
  void TearDown() override { std::filesystem::remove_all(path_); }

 private:
  std::string path_;
};
// The registration has to happen before the tests run, so it is done while this namespace-scope
// constant is initialised. gtest takes ownership of the TempHome object.
const auto* const kTempHome = ::testing::AddGlobalTestEnvironment(new TempHome);

// A fixed device key, so tests do not pay for key sealing.
std::shared_ptr<const identity::Identity> TestIdentity() {
  // A 64-byte private key whose first 32 bytes are 1 to 32 and whose rest is zero. Since the bytes
  // are fixed, every call gives the same identity, so a test can compare a hub's DeviceFP with
  // TestIdentity()->FingerprintHex().
  std::string priv(64, '\0');
  for (int i = 0; i < 32; ++i) priv[i] = static_cast<char>(i + 1);
  return std::make_shared<identity::Identity>(identity::IdentityFromPriv(priv));
}

// Holds what the NewOptions closures hand back. env feeds Getenv, stored and store_error feed
// ListStoredProviders, and encoder_ok decides whether DefaultEncoder succeeds. The closures
// capture this, so the Fixture has to outlive every call New makes through them.
struct Fixture {
  std::map<std::string, std::string> env;
  std::vector<providers::Provider> stored;
  base::Error store_error;
  bool encoder_ok = false;

  NewOptions Options() {
    NewOptions o;
    // LoadIdentity below ignores the path it is given, so nothing is ever read from this folder.
    o.IdentityDir = []() -> base::Result<std::string> { return std::string("/nonexistent-key-dir"); };
    o.LoadIdentity = [](const std::string&) -> base::Result<std::shared_ptr<const identity::Identity>> {
      return TestIdentity();
    };
    o.ListStoredProviders = [this]() -> base::Result<std::vector<providers::Provider>> {
      // A set base::Error is truthy, and that makes the provider store fail. A default-constructed
      // error is empty, so in that case the stored rows are returned.
      if (store_error) return store_error;
      return stored;
    };
    o.DefaultEncoder = [this]() -> base::Result<std::shared_ptr<classifier::Encoder>> {
      // If encoder_ok is false this returns an error, yet New still succeeds: it keeps a fallback
      // classifier and leaves SemanticRouting off (see FillsSettingsFingerprintAndDefaults).
      if (encoder_ok) return std::shared_ptr<classifier::Encoder>(std::make_shared<classifier::MockEncoder>());
      return base::Error::New("encoder model not found");
    };
    // Missing keys read as empty strings, so no test ever sees the real environment.
    o.Getenv = [this](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    return o;
  }
};

// An https host with a port and a path that ends in a slash. New has to rewrite it into the
// websocket connect URL.
StartFlags Flags() {
  StartFlags f;
  f.Host = "https://chat.example.com:8443/base/";
  f.Ticket = "tkt";
  f.Bearer = "brr";
  f.ProjectRoot = "/tmp";
  f.Server = "srv-1";
  return f;
}

TEST(HubNew, FillsSettingsFingerprintAndDefaults) {
  Fixture fx;
  auto d = New(Flags(), "9.9.9", fx.Options());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto& hub = **d;
  // Worked case: the scheme https becomes wss, the path "/base/" is kept and
  // "api/internal/corund/connect" is appended. HostHTTPBase, checked at the end of this test, goes
  // back to https and drops the trailing slash.
  EXPECT_EQ(hub.Host, "wss://chat.example.com:8443/base/api/internal/corund/connect");
  EXPECT_EQ(hub.Label, "corund");
  EXPECT_EQ(hub.WorkspaceAlias, "");
  EXPECT_EQ(hub.Ticket.Load(), "tkt");
  EXPECT_EQ(hub.Bearer.Load(), "brr");
  EXPECT_EQ(hub.Version, "9.9.9");
  // Heartbeats carry this computer's fingerprint, so it must be set.
  EXPECT_EQ(hub.DeviceFP, TestIdentity()->FingerprintHex());
  // The fingerprint is 64 characters long, which is 32 bytes written as hex.
  EXPECT_EQ(hub.DeviceFP.size(), 64u);
  EXPECT_FLOAT_EQ(hub.Routing().CosineThreshold, 0.65f);
  EXPECT_EQ(hub.Routing().EvalLog, nullptr);
  EXPECT_FALSE(hub.Routing().SemanticRouting);
  ASSERT_NE(hub.Routing().Classifier, nullptr);
  // The fallback classifier still encodes, giving vectors of kMockDimension. Their cosine with
  // themselves is 0, so not even identical text reaches the 0.65 threshold.
  auto vec = hub.Routing().Classifier->Encode(base::Context::Background(), "anything");
  ASSERT_TRUE(vec.ok());
  EXPECT_EQ(vec->size(), classifier::kMockDimension);
  EXPECT_FLOAT_EQ(classifier::Cosine(*vec, *vec), 0.0f);
  ASSERT_NE(hub.Routing().Gates, nullptr);
  // Default limits: a message cap of 20 in the loop gates, an inbox of 20 and a turn history of
  // 50.
  EXPECT_EQ(hub.Routing().Gates->MessageCap(), 20);
  EXPECT_NE(hub.DaemonMetrics, nullptr);
  EXPECT_NE(hub.Runs().Counter, nullptr);
  EXPECT_NE(hub.Runs().Invocations, nullptr);
  EXPECT_NE(hub.OpencodeSessions, nullptr);
  ASSERT_NE(hub.Routing().Inbox, nullptr);
  EXPECT_EQ(hub.Routing().Inbox->Max(), 20u);
  ASSERT_NE(hub.Routing().Turns, nullptr);
  EXPECT_EQ(hub.Routing().Turns->Max(), 50u);
  EXPECT_FALSE(hub.Stop.Raised());
  EXPECT_EQ(HostHTTPBase(hub.Host), "https://chat.example.com:8443/base");
}

// The only difference from the default fixture is a working encoder, and that alone switches
// SemanticRouting on.
TEST(HubNew, RealEncoderTurnsSemanticRoutingOn) {
  Fixture fx;
  fx.encoder_ok = true;
  auto d = New(Flags(), "v", fx.Options());
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE((*d)->Routing().SemanticRouting);
}

// The provider list is the stored rows followed by one built-in MiniMax entry. That entry is
// appended even when a stored row already has the id "minimax", which gives two entries with that
// id. MINIMAX_PROVIDER_ID and MINIMAX_BASE_URL replace its id and base URL. When the store fails,
// its rows are dropped and New still succeeds.
TEST(HubNew, ProviderListEndsWithMiniMax) {
  struct Case {
    std::string name;
    std::vector<providers::Provider> stored;
    base::Error store_error;
    std::map<std::string, std::string> env;
    std::vector<std::string> want_ids;
    std::string want_base;
  };
  // This stored minimax has its own base URL and key variable, so the appended entry can be shown
  // to keep the built-in values and not copy these.
  providers::Provider own_mm{"minimax", "Mine", "https://mm.local/v1", "openai", "K"};
  providers::Provider anthropic{"anthropic", "Anthropic", "https://api.anthropic.com", "anthropic", "ANTHROPIC_API_KEY"};
  std::vector<Case> cases = {
      {"empty store", {}, {}, {}, {"minimax"}, "https://api.minimax.io/v1"},
      {"store rows first", {anthropic}, {}, {}, {"anthropic", "minimax"}, "https://api.minimax.io/v1"},
      {"a stored minimax still gets ours", {own_mm}, {}, {}, {"minimax", "minimax"}, "https://api.minimax.io/v1"},
      {"env names it", {}, {}, {{"MINIMAX_PROVIDER_ID", "my-mm"}, {"MINIMAX_BASE_URL", "https://x/v1"}},
       {"my-mm"}, "https://x/v1"},
      {"unreadable store", {anthropic}, base::Error::New("kelvane: could not resolve data directory"), {},
       {"minimax"}, "https://api.minimax.io/v1"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.stored = c.stored;
    fx.store_error = c.store_error;
    fx.env = c.env;
    auto d = New(Flags(), "v", fx.Options());
    ASSERT_TRUE(d.ok()) << c.name;
    std::vector<std::string> ids;
    for (const auto& p : (*d)->Providers) ids.push_back(p.ID);
    EXPECT_EQ(ids, c.want_ids) << c.name;
    // The built-in entry is always the last one. Its Name copies its ID, it uses the openai style,
    // it reads MINIMAX_API_KEY and it carries no inline key and no model.
    const auto& mm = (*d)->Providers.back();
    EXPECT_EQ(mm.Name, mm.ID) << c.name;
    EXPECT_EQ(mm.BaseURL, c.want_base) << c.name;
    EXPECT_EQ(mm.APIStyle, "openai") << c.name;
    EXPECT_EQ(mm.APIKeyEnv, "MINIMAX_API_KEY") << c.name;
    EXPECT_TRUE(mm.APIKey.empty() && mm.ModelID.empty()) << c.name;
  }
}

// With a DataDir set, threshold.json replaces the default cosine threshold (0.65 becomes 0.42),
// and the eval log is opened at DataDir/eval.jsonl.
TEST(HubNew, DataFolderGivesThresholdAndEvalLog) {
  testutil::TempDir dir;
  ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(dir.path(), "threshold.json"), R"({"cosine_threshold":0.42})"));
  Fixture fx;
  auto flags = Flags();
  flags.DataDir = dir.path();
  auto d = New(flags, "v", fx.Options());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_FLOAT_EQ((*d)->Routing().CosineThreshold, 0.42f);
  ASSERT_NE((*d)->Routing().EvalLog, nullptr);
  EXPECT_EQ((*d)->Routing().EvalLog->Path(), base::JoinPath(dir.path(), "eval.jsonl"));
  // The run counter resets runs.json at start.
  EXPECT_TRUE(base::FileExists(base::JoinPath(dir.path(), "runs.json")));
}

// New fails in only four cases, and each error starts with its own prefix. rfind(prefix, 0) == 0
// checks that the message starts with that prefix.
TEST(HubNew, FailsOnlyForKeyHostAndThreshold) {
  // Declared outside the table because the threshold case captures it by reference, so the folder
  // has to live until the loop ends.
  testutil::TempDir bad_threshold;
  ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(bad_threshold.path(), "threshold.json"), "{not json"));
  struct Case {
    std::string name;
    std::function<void(Fixture&, StartFlags&)> setup;
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"key folder",
       [](Fixture&, StartFlags&) {},  // replaced below
       "identity dir: "},
      {"device key", [](Fixture&, StartFlags&) {}, "identity.Load: "},
      {"host scheme", [](Fixture&, StartFlags& f) { f.Host = "ftp://h"; },
       "invalid --host scheme \"ftp\" (want http/https)"},
      {"threshold file", [&](Fixture&, StartFlags& f) { f.DataDir = bad_threshold.path(); },
       "threshold load: daemon: parse "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Fixture fx;
    auto flags = Flags();
    cases[i].setup(fx, flags);
    auto opts = fx.Options();
    if (i == 0) opts.IdentityDir = []() -> base::Result<std::string> { return base::Error::New("no home"); };
    if (i == 1)
      opts.LoadIdentity = [](const std::string&) -> base::Result<std::shared_ptr<const identity::Identity>> {
        return base::Error::New("openEnvelope: gcm.Open: bad");
      };
    auto d = New(flags, "v", opts);
    ASSERT_FALSE(d.ok()) << cases[i].name;
    EXPECT_EQ(d.error().Message().rfind(cases[i].want_prefix, 0), 0u)
        << cases[i].name << ": " << d.error().Message();
  }
}

TEST(HubNew, RealIdentityFolderIsUsed) {
  testutil::TempDir dir;
  Fixture fx;
  auto opts = fx.Options();
  opts.IdentityDir = [&]() -> base::Result<std::string> { return dir.path(); };
  opts.LoadIdentity = DefaultNewOptions().LoadIdentity;
  auto d = New(Flags(), "v", opts);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto again = identity::Load(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*d)->DeviceFP, again->FingerprintHex());
}

// Builds a hub from the default fixture and flags. EXPECT_TRUE is used because ASSERT_* can only
// be used in functions that return void.
std::unique_ptr<Daemon> Hub() {
  Fixture fx;
  auto d = New(Flags(), "v", fx.Options());
  EXPECT_TRUE(d.ok());
  return std::move(*d);
}

// Writes stop and kill events to a shared log. The exchange on stopped_ logs a Stop only once,
// however often it is called.
class FakeTunnel : public TunnelProcess {
 public:
  FakeTunnel(int pid, std::vector<std::string>* log) : pid_(pid), log_(log) {}
  std::string URL() const override { return "https://x.trycloudflare.com"; }
  int PID() const override { return pid_; }
  void Stop() override {
    if (!stopped_.exchange(true)) log_->push_back("tunnel " + std::to_string(pid_));
  }
  // The second tunnel ignores its stop, so the shut-down kills it.
  bool WaitEnded(std::chrono::nanoseconds) override { return pid_ != 12; }
  void Kill() override { log_->push_back("kill " + std::to_string(pid_)); }

 private:
  int pid_;
  std::vector<std::string>* log_;
  std::atomic<bool> stopped_{false};
};

// A ServeRuntime whose Start always fails. It is only stored so that Shutdown has a serve session
// to clear.
class IdleServe : public ServeRuntime {
 public:
  std::string Name() const override { return "opencode"; }
  base::Result<std::shared_ptr<runtimes::RunHandle>> Start(const base::Context&, const std::string&,
                                                           const runtimes::RunInput&) override {
    return base::Error::New("not a real serve process");
  }
};

// Expected order: the MCP bridge stops first, and its "already closed" error does not halt the
// shutdown. Then tunnel 11 stops, then tunnel 12 stops and is killed, then the hooks run in the
// order they were added, with the null hook skipped. Stop is raised only after all of that, which
// the first hook checks.
TEST(HubShutdown, StopsServicesInOrderThenRaisesStopOnce) {
  auto d = Hub();
  std::vector<std::string> log;
  d->Services.StopMCPServer = [&]() -> base::Error {
    log.push_back("bridge");
    return base::Error::New("already closed");
  };
  d->Serve().Session.Store(std::make_shared<IdleServe>());
  d->Tunnels().Put("t1", std::make_shared<FakeTunnel>(11, &log));
  d->Tunnels().Put("t2", std::make_shared<FakeTunnel>(12, &log));
  d->AddShutdownHook([&] {
    EXPECT_FALSE(d->Stop.Raised());
    log.push_back("hook 1");
  });
  d->AddShutdownHook(nullptr);  // ignored
  d->AddShutdownHook([&] { log.push_back("hook 2"); });

  d->Shutdown();
  EXPECT_TRUE(d->Stop.Raised());
  EXPECT_EQ(d->Serve().Session.Load(), nullptr);
  EXPECT_TRUE(d->Tunnels().Size() == 0);
  std::vector<std::string> want = {"bridge", "tunnel 11", "tunnel 12", "kill 12", "hook 1", "hook 2"};
  EXPECT_EQ(log, want);

  // A second call (the main task after Run returns) runs no hook again.
  d->Services.StopMCPServer = nullptr;
  // The bridge stop is now null and the tunnels are gone, so the log stays the same only if
  // Shutdown tolerates a null bridge stop and does not run the hooks a second time.
  d->Shutdown();
  EXPECT_EQ(log, want);

  // A hook added after a Shutdown took the list waits for the next one.
  d->AddShutdownHook([&] { log.push_back("late hook"); });
  EXPECT_EQ(log, want);
  // The third Shutdown runs only the hook added since the last one, so the log grows by exactly
  // one entry.
  d->Shutdown();
  EXPECT_EQ(log.back(), "late hook");
}

// Four threads shut down together with five hooks registered. A total of 5 runs, not 20, shows
// that one caller takes the hook list and the others find it empty.
TEST(HubShutdown, ConcurrentCallsRunEachHookOnce) {
  auto d = Hub();
  std::atomic<int> runs{0};
  for (int i = 0; i < 5; ++i) d->AddShutdownHook([&] { runs++; });
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { d->Shutdown(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), 5);
  EXPECT_TRUE(d->Stop.Raised());
}

// Register and RegisterInline differ only in the runs_inline flag. Looking up an unregistered
// frame type returns an entry with an empty handler, not an error.
TEST(HubRegistry, DeviceHandlersKeepInlineFlag) {
  auto d = Hub();
  d->RegisterDeviceFrameHandler("device:fs:request", [](Daemon&, const HostConnPtr&, const std::string&,
                                                          const std::string&) {});
  d->RegisterInlineDeviceFrameHandler("device:terminal:input", [](Daemon&, const HostConnPtr&,
                                                                   const std::string&, const std::string&) {});
  auto fs = d->deviceFrameHandlers.Lookup("device:fs:request");
  EXPECT_TRUE(static_cast<bool>(fs.handler));
  EXPECT_FALSE(fs.runs_inline);
  auto term = d->deviceFrameHandlers.Lookup("device:terminal:input");
  EXPECT_TRUE(static_cast<bool>(term.handler));
  EXPECT_TRUE(term.runs_inline);
  EXPECT_FALSE(static_cast<bool>(d->deviceFrameHandlers.Lookup("device:git:request").handler));
}

// Handlers are keyed by std::type_index. The name string ("Int") shows up in the duplicate error
// message, as the death test below shows.
TEST(HubRegistry, FrameHandlersByRecordType) {
  auto d = Hub();
  FrameHandler h = [](Daemon&, const HostConnPtr&, const agentproto::Typed&) {};
  d->RegisterFrameHandler(std::type_index(typeid(int)), "Int", h);
  EXPECT_TRUE(static_cast<bool>(d->frameHandlers.Lookup(std::type_index(typeid(int)))));
  EXPECT_FALSE(static_cast<bool>(d->frameHandlers.Lookup(std::type_index(typeid(double)))));
  EXPECT_EQ(d->frameHandlers.Size(), 1u);
}

TEST(HubRegistryDeathTest, NilAndDuplicateHandlersStopStartUp) {
  // The threadsafe style re-runs the test binary for each death test. That matters because other
  // tests in this binary start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FrameHandler h = [](Daemon&, const HostConnPtr&, const agentproto::Typed&) {};
  EXPECT_DEATH(
      {
        FrameHandlerRegistry r;
        r.Register(std::type_index(typeid(int)), "AgentWake", h);
        r.Register(std::type_index(typeid(int)), "AgentWake", h);
      },
      "daemon.RegisterFrameHandler: duplicate handler for AgentWake");
  EXPECT_DEATH(
      {
        FrameHandlerRegistry r;
        r.Register(std::type_index(typeid(int)), "AgentWake", nullptr);
      },
      "daemon.RegisterFrameHandler: handler is nil");
  // A plain and an inline registration under the same frame type count as duplicates, so the two
  // kinds share one table of keys.
  EXPECT_DEATH(
      {
        DeviceHandlerRegistry r;
        r.Register("device:fs:request", [](Daemon&, const HostConnPtr&, const std::string&, const std::string&) {});
        r.RegisterInline("device:fs:request",
                         [](Daemon&, const HostConnPtr&, const std::string&, const std::string&) {});
      },
      "daemon.RegisterDeviceFrameHandler: duplicate handler for device:fs:request");
}

// The snapshot copies the hub's settings: ServerID comes from the Server flag ("srv-1"), SessionID
// from the value stored just above, and StartedAt is set by New.
TEST(HubSnapshot, SessionStateCarriesTheHubsSettings) {
  auto d = Hub();
  d->SessionID.Store("sess-9");
  auto s = SessionSnapshot(*d);
  EXPECT_EQ(s.Label, "corund");
  EXPECT_EQ(s.Host, d->Host);
  EXPECT_EQ(s.ServerID, "srv-1");
  EXPECT_EQ(s.ProjectRoot, "/tmp");
  EXPECT_EQ(s.SessionID, "sess-9");
  EXPECT_EQ(s.Version, "v");
  EXPECT_FALSE(s.StartedAt.IsZero());
}

// The session folder is derived from the host and the server id, created under the temporary HOME
// with owner-only permissions, and holds one JSON file per store.
TEST(HubNew, OpensTheSessionStoresInTheSessionFolder) {
  Fixture fx;
  auto d = New(Flags(), "v", fx.Options());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto dir = SessionStateDir((*d)->Host, "srv-1");
  ASSERT_TRUE(dir.ok());
  ASSERT_NE((*d)->ClaudeSessions, nullptr);
  ASSERT_NE((*d)->ACPSessions, nullptr);
  EXPECT_EQ((*d)->ClaudeSessions->path(), base::JoinPath(*dir, "claude-sessions.json"));
  EXPECT_EQ((*d)->ACPSessions->path(), base::JoinPath(*dir, "acp-sessions.json"));
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  EXPECT_EQ(std::filesystem::status(*dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A lease's session is kept: a second hub resumes it.
  std::string id;
  {
    // The lease goes out of scope before the second hub is built. The second hub then gets the
    // same id with Resume set, which shows the started session was written to
    // claude-sessions.json.
    auto lease = (*d)->ClaudeSessions->BeginWaiting(base::Context::Background(), "agent@chan");
    ASSERT_TRUE(lease.ok());
    id = (*lease)->ID;
    (*lease)->MarkStarted();
  }
  auto again = New(Flags(), "v", fx.Options());
  ASSERT_TRUE(again.ok());
  auto lease = (*again)->ClaudeSessions->BeginWaiting(base::Context::Background(), "agent@chan");
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ((*lease)->ID, id);
  EXPECT_TRUE((*lease)->Resume);
}

// A plain file at $HOME/.kelvane makes it impossible to create the session folder. New still
// succeeds, but its stores have empty paths and keep their state in memory only.
TEST(HubNew, WithoutASessionFolderTheStoresLiveInMemory) {
  Fixture fx;
  const std::string home = std::getenv("HOME");
  const std::string blocker = base::JoinPath(home, ".kelvane");
  // An earlier test may already have created .kelvane as a folder, so it is removed before the
  // file is written.
  std::filesystem::remove_all(blocker);
  ASSERT_FALSE(base::WriteFileAtomic(blocker, "not a folder"));
  auto d = New(Flags(), "v", fx.Options());
  // The file is removed right after New so that later tests can create the session folder again.
  std::filesystem::remove(blocker);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_NE((*d)->ClaudeSessions, nullptr);
  EXPECT_EQ((*d)->ClaudeSessions->path(), "");
  EXPECT_EQ((*d)->ACPSessions->path(), "");
}

TEST(HubNew, LoggingWakeReceiverLogsTheDecision) {
  Fixture fx;
  std::string lines;
  std::mutex mu;
  observability::Logger::Options lo;
  // The sink can be called from other threads, so it appends under a mutex, and the reads below
  // take the same lock.
  lo.sinks.push_back([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines += line;
  });
  NewOptions o = fx.Options();
  o.Logger = std::make_shared<observability::Logger>(lo);
  auto d = New(Flags(), "v", o);
  ASSERT_TRUE(d.ok());

  auto wake = std::make_shared<agentproto::AgentWake>();
  wake->TraceID = "trace-1";
  wake->MessageID = "msg-1";
  wake->ChannelID = "chan-1";
  wake->ThreadID = "thread-1";
  WakeDecision dec;
  dec.Wake = wake;
  dec.RecipientSlug = "dev";
  dec.Cosine = 0.5f;
  // The four loop-gate values map in order to the self_filter, message_cap, mention_bypass and
  // edge_check fields that are checked below.
  dec.LoopGates = {"pass", "under_cap", "no_mention", "no_edge"};
  EXPECT_FALSE(LoggingWakeReceiver(**d).Receive(dec));

  base::json::Value rec;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Each record is one JSON line. The search goes back to the previous newline and forward to
    // the next one to cut out the single record that holds this message.
    size_t at = lines.find("\"msg\":\"classifier.wake.default\"");
    ASSERT_NE(at, std::string::npos) << lines;
    size_t begin = lines.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    auto parsed = base::json::Parse(lines.substr(begin, lines.find('\n', at) - begin));
    ASSERT_TRUE(parsed.ok());
    rec = *parsed;
  }
  EXPECT_EQ(rec["level"], "INFO");
  EXPECT_EQ(rec["trace_id"], "trace-1");
  EXPECT_EQ(rec["message_id"], "msg-1");
  EXPECT_EQ(rec["channel_id"], "chan-1");
  EXPECT_EQ(rec["thread_id"], "thread-1");
  EXPECT_EQ(rec["agent_slug"], "dev");
  EXPECT_EQ(rec["self_filter"], "pass");
  EXPECT_EQ(rec["message_cap"], "under_cap");
  EXPECT_EQ(rec["mention_bypass"], "no_mention");
  EXPECT_EQ(rec["edge_check"], "no_edge");
  EXPECT_EQ(rec["cosine"], 0.5);

  // A decision without its frame still logs (with empty ids).
  EXPECT_FALSE(LoggingWakeReceiver(**d).Receive(WakeDecision{}));
}

}  // namespace
}  // namespace corund::daemon
