// The serve child's environment, the check that asks for its replacement
// and the reload that carries it out, against the stand-in serve child;
// and the stand-alone OpenCode runtime with a serve session of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agentproto/run.h"
#include "base/files.h"
#include "base/strings.h"
#include "connectors/registry.h"
#include "connectors/store.h"
#include "platform/env.h"
#include "platform/lookpath.h"
#include "platform/process.h"
#include "runtimes/opencode/opencode_runtime.h"
#include "runtimes/opencode/serve_env.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

using namespace std::chrono_literals;

// Checks cond, then sleeps 100 ms, for at most 200 rounds (about 20 s), then returns one last
// check. The caller gets true as soon as cond holds, and false only when the final check also
// fails.
template <class F>
bool ReloadWithin20s(F cond) {
  for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(100ms);
  return cond();
}

// NAME -> value of an environment list; a name given twice is a fault.
std::map<std::string, std::string> EnvMap(const subprocenv::EnvList& env) {
  std::map<std::string, std::string> out;
  for (const auto& e : env) {
    // The name is everything before the first '=' and the value everything after it, so "A=b=c"
    // maps A to "b=c".
    const size_t eq = e.find('=');
    // emplace leaves an earlier value in place and returns false for a repeated name, and the
    // failure message shows the whole entry.
    EXPECT_TRUE(out.emplace(e.substr(0, eq), e.substr(eq + 1)).second) << "twice: " << e;
  }
  return out;
}

// The environment a running process was started with.
std::map<std::string, std::string> EnvironOf(int pid) {
  // /proc/<pid>/environ holds the start-time environment as NUL-terminated entries. A file that
  // cannot be read gives an empty string and so an empty map.
  std::string raw = base::ReadFile("/proc/" + std::to_string(pid) + "/environ").value_or("");
  subprocenv::EnvList list;
  // Splits on NUL, so "A=1\0B=2\0" yields "A=1" then "B=2". After the last terminator, start
  // equals raw.size(), so no empty trailing entry is added.
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    list.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return EnvMap(list);
}

// Each case builds the child environment from one Config, one key variable name and one connector
// map, then checks only the names listed in want; any other name in the result may hold anything.
TEST(ServeProcessEnv, EachStepAndWhoWins) {
  const PermissionFunc permission = [](const base::Context&, const permissions::Request&) {
    return PermissionAnswer{true, ""};
  };
  // Plays the daemon's own environment through sources.lookup. EMPTY_API_KEY has a zero-length
  // value, and SECRET_TOKEN has a name the key rules refuse.
  const std::map<std::string, std::string> daemon = {{"KELVANE_HOST", "http://daemon-host"},
                                                     {"CORUND_BEARER", "daemon-bearer"},
                                                     {"ACME_API_KEY", "acme-key"},
                                                     {"SECRET_TOKEN", "not-a-provider-key"},
                                                     {"EMPTY_API_KEY", ""}};
  ServeEnvSources sources;
  sources.lookup = [&daemon](std::string_view name) -> std::optional<std::string> {
    auto it = daemon.find(std::string(name));
    if (it == daemon.end()) return std::nullopt;
    return it->second;
  };
  std::map<std::string, std::string> connectors;
  // Captures connectors by reference, so the map assigned for each case just before
  // ServeProcessEnv is what the call receives.
  sources.connector_env = [&connectors](const EnvLookupFunc&) { return connectors; };
  // No variable here holds this value, so a want entry with it means the name must be missing from
  // the result.
  const std::string absent = "<absent>";
  struct Case {
    std::string name;
    Config cfg;
    std::string key_env;
    std::map<std::string, std::string> connectors;
    std::map<std::string, std::string> want;  // absent: must not be there
  };
  Config full;
  full.HostURL = "http://cfg-host";
  full.Bearer = "cfg-bearer";
  full.MCPURL = "http://127.0.0.1:9/mcp";
  full.Permission = permission;
  // Copies full and adds its own Env, so the second case shows which of cfg.Env, the Config fields
  // and the daemon wins for the same names.
  Config env_set = full;
  env_set.Env = {{"OPENCODE_CONFIG_CONTENT", "{}"}, {"KELVANE_HOST", "http://env-host"}, {"ACME_API_KEY", "env-key"}};
  // Has no HostURL, Bearer, MCPURL or Permission. Host and bearer therefore fall back to the
  // daemon's values, and no permission document or MCP URL is added.
  Config bare;
  // Read together, the cases give the order of precedence. HostURL beats both Env and the daemon.
  // Env's document and key beat the built-in document and the daemon's key. Connector variables
  // beat everything before them, as the last case shows for KELVANE_HOST and ACME_API_KEY.
  const std::vector<Case> cases = {
      {"every step",
       full,
       "ACME_API_KEY",
       {{"KVC_GITHUB_TOKEN", "gh"}},
       {{"KELVANE_HOST", "http://cfg-host"},
        {"CORUND_BEARER", "cfg-bearer"},
        {"KELVANE_MCP_URL", "http://127.0.0.1:9/mcp"},
        {"OPENCODE_CONFIG_CONTENT", std::string(kServePermissionDocument)},
        {"ACME_API_KEY", "acme-key"},
        {"KVC_GITHUB_TOKEN", "gh"},
        {"SECRET_TOKEN", absent}}},
      {"the configuration's Env keeps its permission document and key; HostURL wins over its host",
       env_set,
       "ACME_API_KEY",
       {},
       {{"OPENCODE_CONFIG_CONTENT", "{}"}, {"KELVANE_HOST", "http://cfg-host"}, {"ACME_API_KEY", "env-key"}}},
      {"without a permission function no document; host and bearer from the daemon",
       bare,
       "",
       {},
       {{"OPENCODE_CONFIG_CONTENT", absent},
        {"KELVANE_HOST", "http://daemon-host"},
        {"CORUND_BEARER", "daemon-bearer"},
        {"KELVANE_MCP_URL", absent},
        {"ACME_API_KEY", absent}}},
      {"a name the key rules refuse is never passed", full, "SECRET_TOKEN", {}, {{"SECRET_TOKEN", absent}}},
      {"an empty key value is not passed", full, "EMPTY_API_KEY", {}, {{"EMPTY_API_KEY", absent}}},
      {"a connector variable replaces what came before it", full, "ACME_API_KEY",
       {{"KELVANE_HOST", "http://connector"}, {"ACME_API_KEY", "connector-key"}},
       {{"KELVANE_HOST", "http://connector"}, {"ACME_API_KEY", "connector-key"}}},
  };
  for (const auto& c : cases) {
    // The shared map must be set before the call, because connector_env reads it only from inside
    // ServeProcessEnv.
    connectors = c.connectors;
    auto env = EnvMap(ServeProcessEnv(c.key_env, c.cfg, sources));
    for (const auto& [name, value] : c.want) {
      auto it = env.find(name);
      // A name wanted absent fails if it is present at all. A wanted value that is missing is
      // reported as "<absent>", so the failure shows both sides.
      if (value == absent) {
        EXPECT_EQ(it, env.end()) << c.name << ": " << name;
      } else {
        EXPECT_EQ(it == env.end() ? absent : it->second, value) << c.name << ": " << name;
      }
    }
  }
  // Pins the exact permission document text, so any change to the permissions asked for or to the
  // continue flag shows up here.
  EXPECT_EQ(kServePermissionDocument,
            R"({"permission":{"edit":"ask","bash":"ask","webfetch":"ask","websearch":"ask","external_directory":"ask"},)"
            R"("experimental":{"continue_loop_on_deny":true}})");
}

// A serve session on the stand-in child whose prompts play events.
class ReloadFixture : public ::testing::Test {
 protected:
  TempDir dir;
  LogCapture logs;

  // The agents folder exists before any session starts, so the session's first snapshot lists a
  // real folder.
  void SetUp() override { std::filesystem::create_directories(dir.path() + "/.opencode/agents"); }
  std::string AgentFile(const std::string& slug) { return dir.path() + "/.opencode/agents/" + slug + ".md"; }
  // Writes a minimal agent file whose front matter sets mode to primary.
  void WriteAgent(const std::string& slug) { std::ofstream(AgentFile(slug)) << "---\nmode: primary\n---\nHi\n"; }
  void Touch(const std::string& slug) {
    // Moves the modification time 5 s ahead without rewriting the content, so only the time
    // differs from the snapshot.
    auto t = std::filesystem::last_write_time(AgentFile(slug));
    std::filesystem::last_write_time(AgentFile(slug), t + std::chrono::seconds(5));
  }

  // One events file per prompt (";"-separated), each after the consumer's
  // first connection.
  std::shared_ptr<OpenCodeServeSession> Serve(const std::vector<std::vector<std::string>>& prompts = {},
                                              const std::string& key_env = "") {
    // Runs the program under CORUND_OPENCODE_FAKE, with FAKE_RECORD_DIR pointing at the temporary
    // folder.
    Config cfg;
    cfg.BinaryPath = std::string(CORUND_OPENCODE_FAKE) + "/opencode";
    cfg.WorkingDir = dir.path();
    cfg.ProviderAPIKeyEnv = key_env;
    cfg.Env["FAKE_RECORD_DIR"] = dir.path();
    std::string files;
    // Each prompt gets its own file that opens with a SLEEP 600 line. Two prompts give
    // "<dir>/events-0;<dir>/events-1" in FAKE_EVENTS_FILE.
    for (size_t i = 0; i < prompts.size(); ++i) {
      std::string path = dir.path() + "/events-" + std::to_string(i);
      std::ofstream out(path);
      out << "SLEEP 600\n";
      for (auto& l : prompts[i]) out << l << "\n";
      files += (i ? ";" : "") + path;
    }
    // With no prompts, the variable is left unset rather than set to an empty list.
    if (!files.empty()) cfg.Env["FAKE_EVENTS_FILE"] = files;
    auto serve = NewOpenCodeServeSession(base::Context::Background(), cfg);
    EXPECT_TRUE(serve.ok()) << serve.error().Message();
    // Returns nullptr on failure, so callers stop with ASSERT_TRUE(serve) after the EXPECT above
    // has logged why.
    return serve.ok() ? *serve : nullptr;
  }
  static std::string Stop() {
    // A step-finish event with reason stop, which ends the run of the prompt whose file contains
    // it.
    return R"(data: {"type":"message.part.updated","properties":{"sessionID":"@SID@","part":{"type":"step-finish","reason":"stop"}}})";
  }
  // The run's events as short lines until its queue closes.
  static std::vector<std::string> Drain(RunHandle& run) {
    std::vector<std::string> out;
    // ReceiveFor returns empty when the queue closes or 30 s pass with no event, and either ends
    // the loop. Null events are skipped.
    while (auto ev = run.Events().ReceiveFor(30s)) {
      if (!*ev) continue;
      // Only errors and finishes are kept, as "error <message>" or "finish <status>"; every other
      // event type is dropped.
      if (auto* err = dynamic_cast<agentproto::RunError*>(ev->get())) out.push_back("error " + err->Message);
      if (auto* fin = dynamic_cast<agentproto::RunFinish*>(ev->get())) out.push_back("finish " + fin->Status);
    }
    return out;
  }
};

TEST_F(ReloadFixture, NeedsReloadFollowsTheKeyVariableAndTheAgentFile) {
  WriteAgent("writer");
  // The child starts with ACME_API_KEY as its key variable and a snapshot that holds writer.md.
  auto serve = Serve({}, "ACME_API_KEY");
  ASSERT_TRUE(serve);
  struct Step {
    std::string what;
    std::function<void()> change;
    std::string slug, key_env;
    bool want;
  };
  // Steps run in order on shared files. The deletion step sees the file touched one step earlier,
  // and reviewer.md exists only from the eighth step on.
  const std::vector<Step> steps = {
      {"nothing changed, no slug, no key", [] {}, "", "", false},
      {"the same key variable and agent file", [] {}, "writer", "ACME_API_KEY", false},
      {"another key variable", [] {}, "writer", "OTHER_API_KEY", true},
      {"an unknown slug without a file", [] {}, "ghost", "", false},
      {"a slug that is no single path segment", [] {}, "../agents/writer", "", false},
      {"a touched agent file", [&] { Touch("writer"); }, "writer", "", true},
      {"the touched file deleted", [&] { std::filesystem::remove(AgentFile("writer")); }, "writer", "", false},
      {"a file created after the start", [&] { WriteAgent("reviewer"); }, "reviewer", "", true},
      {"no slug asks nothing of the files", [] {}, "", "ACME_API_KEY", false},
  };
  // Each step first changes the files, then asks NeedsReload with that step's slug and key name.
  // An empty key name asks nothing about the key, and an empty slug asks nothing about the files.
  for (const auto& s : steps) {
    s.change();
    EXPECT_EQ(serve->NeedsReload(s.slug, s.key_env), s.want) << s.what;
  }
  // The replacement takes a new snapshot: the new file is known to it.
  ASSERT_FALSE(serve->Reload(base::Context::Background(), {"ACME_API_KEY", "agent-registry", 0s}));
  // False now, because the replacement's snapshot already includes reviewer.md.
  EXPECT_FALSE(serve->NeedsReload("reviewer", "ACME_API_KEY"));
  // An agents folder that cannot be listed leaves an empty snapshot: every
  // file then counts as new.
  std::filesystem::rename(dir.path() + "/.opencode/agents", dir.path() + "/.opencode/away");
  // The reload runs while the folder is renamed away, so its listing fails and its snapshot is
  // empty.
  ASSERT_FALSE(serve->Reload(base::Context::Background(), {"ACME_API_KEY", "agent-registry", 0s}));
  // Once the folder is back, reviewer.md is on disk but not in the empty snapshot.
  std::filesystem::rename(dir.path() + "/.opencode/away", dir.path() + "/.opencode/agents");
  // Asks with no key name, so only the file check can answer true.
  EXPECT_TRUE(serve->NeedsReload("reviewer", ""));
}

TEST_F(ReloadFixture, AReloadWithoutRunsSwapsAtOnceWithTheNewKeyVariable) {
  // Seeds the variable in this test process only if it is unset. Any outcome other than kOther
  // lets the test go on.
  ASSERT_TRUE(platform::env::SetIfUnset("CORUND_RELOAD_TEST_API_KEY", "k-1") != platform::env::SeedOutcome::kOther);
  auto serve = Serve({}, "CORUND_RELOAD_TEST_API_KEY");
  ASSERT_TRUE(serve);
  // Keeps the first child's pid to read its environment now and to check later that the reload
  // ended it.
  const int first = serve->PID();
  auto env = EnvironOf(first);
  EXPECT_EQ(env["CORUND_RELOAD_TEST_API_KEY"], "k-1");
  EXPECT_EQ(env.count("OPENCODE_CONFIG_CONTENT"), 0u) << "no permission function, no permission document";
  // The child gets a server password even though this Config sets none.
  EXPECT_EQ(env.count("OPENCODE_SERVER_PASSWORD"), 1u);

  // No runs are in flight, so there is nothing to wait for and the reload must finish well under
  // the 30 s default.
  const auto began = std::chrono::steady_clock::now();
  // An empty reason and a zero wait show up in the log as reason=requested and quiesce=30s, as the
  // checks below expect.
  ASSERT_FALSE(serve->Reload(base::Context::Background(), {"", "", 0s}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // Generation counts replacements: 0 for the first child, 1 after this reload.
  EXPECT_EQ(serve->Generation(), 1);
  EXPECT_FALSE(platform::ProcessAlive(first));
  EXPECT_EQ(EnvironOf(serve->PID()).count("CORUND_RELOAD_TEST_API_KEY"), 0u)
      << "a reload with no key variable starts the replacement without one";
  EXPECT_TRUE(logs.Contains(
      R"(opencode_serve: reload start reason=requested provider_key_env=\"\" inflight=0 quiesce=30s)"))
      << logs.Joined();
  EXPECT_TRUE(logs.Contains("opencode_serve: reload done reason=requested failed_runs=0")) << logs.Joined();
  // That line is logged only when runs are still open as the wait ends, and none were started
  // here.
  EXPECT_FALSE(logs.Contains("proceeding with"));
}

// A secret stored for an OpenCode agent's connector changes the connector
// digest: the serve child is stale, and its replacement carries the value.
TEST_F(ReloadFixture, AStoredConnectorSecretAsksForAReloadThatCarriesIt) {
  // The store lives in the temporary folder, so secrets written here go nowhere else.
  auto store = connectors::OpenStoreAt(dir.path() + "/kelvane");
  ASSERT_TRUE(store.ok()) << store.error().Message();
  // Connector code looks secrets up through this global hook, which reads the store on each call.
  connectors::SetConnectorSecretLookup(
      [s = *store](const std::string& id, const std::string& name) { return s->Get(id, name); });
  agentproto::ScaffoldConnector api;
  api.ID = "conn-1";
  api.Key = "api";
  api.Kind = "remote_mcp";
  api.URL = "https://api.test/mcp";
  // The Authorization secret is a header with a "Bearer " prefix; the child's variable must carry
  // only the stored value.
  api.Secrets = {agentproto::ConnectorSecretRef{"Authorization", "header", "Bearer ", "", false}};
  // Registers the connector under agent ag-reload for the opencode runtime, which puts it into the
  // session's connector digest.
  connectors::RecordAgentConnectors("ag-reload", "oc", "opencode", {api});
  struct Cleanup {
    // The destructor runs on every exit from the test, including after a failed ASSERT, so the
    // global agent record and lookup hook never reach another test.
    ~Cleanup() {
      connectors::ForgetAgentConnectors("ag-reload");
      connectors::SetConnectorSecretLookup(nullptr);
    }
  } cleanup;

  auto serve = Serve();
  ASSERT_TRUE(serve);
  // No secret is stored yet, so the digest still matches the one taken at start.
  EXPECT_FALSE(serve->NeedsReload("", ""));
  ASSERT_TRUE((*store)->Set("conn-1", {{"Authorization", "tok-1"}}, {}, false).ok());
  // Only the store changed, and NeedsReload sees it with no slug and no key name.
  EXPECT_TRUE(serve->NeedsReload("", ""));
  ASSERT_FALSE(serve->Reload(base::Context::Background(), {"", "connector-env", 0s}));
  EXPECT_FALSE(serve->NeedsReload("", ""));
  // The name joins KVC_ with the upper-cased oc, api and Authorization. The value is tok-1,
  // without the Bearer prefix.
  EXPECT_EQ(EnvironOf(serve->PID())["KVC_OC_API_AUTHORIZATION"], "tok-1") << "the bare value, no prefix";
}

TEST_F(ReloadFixture, AReloadWaitsForARunThatEndsAndAbortsOneThatDoesNot) {
  // The first prompt ends its run two seconds later; the second never does.
  auto serve = Serve({{"SLEEP 2000", Stop()}, {}});
  ASSERT_TRUE(serve);
  RunInput in;
  in.SessionID = "ses_ends";
  auto ending = serve->Start(base::Context::Background(), "run-ends", in);
  ASSERT_TRUE(ending.ok()) << ending.error().Message();
  auto began = std::chrono::steady_clock::now();
  // A 20 s wait is long enough for the 2 s run to end by itself, so the reload waits about two
  // seconds and no run fails.
  ASSERT_FALSE(serve->Reload(base::Context::Background(), {"", "agent-registry", 20s}));
  const auto waited = std::chrono::steady_clock::now() - began;
  // The 1.5 s lower bound shows the reload really waited for the run instead of swapping at once.
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 15s);
  EXPECT_EQ(Drain(**ending), std::vector<std::string>{"finish ok"});
  EXPECT_TRUE(logs.Contains("opencode_serve: reload done reason=agent-registry failed_runs=0")) << logs.Joined();

  in.SessionID = "ses_hangs";
  auto hanging = serve->Start(base::Context::Background(), "run-hangs", in);
  ASSERT_TRUE(hanging.ok()) << hanging.error().Message();
  const int old_pid = serve->PID();
  // The 400 ms wait runs out while run-hangs is still open. The reload goes ahead and ends that
  // run with an error naming the reason.
  ASSERT_FALSE(serve->Reload(base::Context::Background(), {"", "agent-registry", 400ms}));
  EXPECT_EQ(Drain(**hanging),
            std::vector<std::string>{"error opencode serve was reloaded (agent-registry); this run was aborted"});
  EXPECT_TRUE(logs.Contains(
      "opencode_serve: reload reason=agent-registry proceeding with 1 in-flight run(s) that did not finish within "
      "400ms"))
      << logs.Joined();
  EXPECT_TRUE(logs.Contains("opencode_serve: reload done reason=agent-registry failed_runs=1")) << logs.Joined();
  EXPECT_FALSE(platform::ProcessAlive(old_pid));
  // Two successful reloads have happened in this test, hence generation 2.
  EXPECT_EQ(serve->Generation(), 2);
}

TEST_F(ReloadFixture, AFailedSpawnLeavesTheOldChildAndItsRuns) {
  // One prompt file with nothing after its opening SLEEP line, so the run started below never
  // finishes.
  auto serve = Serve({{}});
  ASSERT_TRUE(serve);
  RunInput in;
  in.SessionID = "ses_stays";
  auto run = serve->Start(base::Context::Background(), "run-stays", in);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  const int pid = serve->PID();
  std::string asked_key;
  // Replacing spawn_serve makes the next replacement fail to start, and records which key name it
  // was given.
  serve->spawn_serve = [&](const base::Context&, const Config&, const std::string&,
                           const std::string& key_env) -> base::Result<ServeChild> {
    asked_key = key_env;
    return base::Error::New("opencode_serve: allocate port: no ports");
  };
  // On this error the session keeps the old child and its open run.
  auto err = serve->Reload(base::Context::Background(), {"OTHER_API_KEY", "provider-key", 200ms});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "opencode_serve: allocate port: no ports");
  // The key name is set before the spawn is tried, which is why the failed reload still changes
  // what NeedsReload compares against.
  EXPECT_EQ(asked_key, "OTHER_API_KEY") << "the key variable is set before the spawn";
  EXPECT_TRUE(logs.Contains("opencode_serve: reload failed reason=provider-key: opencode_serve: allocate port: no ports"))
      << logs.Joined();
  EXPECT_EQ(serve->PID(), pid);
  EXPECT_TRUE(platform::ProcessAlive(pid));
  // A failed reload does not count as a replacement, so Generation stays 0.
  EXPECT_EQ(serve->Generation(), 0);
  // The new name is kept: the same variable asks for no second reload.
  EXPECT_FALSE(serve->NeedsReload("", "OTHER_API_KEY"));
  // The run was left open: the next reload that succeeds ends it.
  serve->spawn_serve = nullptr;
  // The still-open run does not end within 200 ms, so it is aborted and counted as failed_runs=1.
  ASSERT_FALSE(serve->Reload(base::Context::Background(), {"OTHER_API_KEY", "provider-key", 200ms}));
  EXPECT_TRUE(logs.Contains("opencode_serve: reload done reason=provider-key failed_runs=1")) << logs.Joined();
  EXPECT_FALSE(platform::ProcessAlive(pid));
}

TEST(OpenCodeRuntime, ConstructionChecksTheProgramAndItsArguments) {
  Config cfg;
  // If an opencode program is on PATH, a name that does not exist makes the lookup fail; otherwise
  // the default name fails by itself.
  if (platform::LookPath("opencode").ok()) cfg.BinaryPath = "no-such-opencode-program";
  auto missing = NewOpenCodeRuntime(cfg);
  ASSERT_FALSE(missing.ok());
  // The expected message quotes whichever name was looked up.
  const std::string name = cfg.BinaryPath.empty() ? "opencode" : cfg.BinaryPath;
  EXPECT_EQ(missing.error().Message().rfind("opencode: \"" + name +
                                                "\" not found on PATH (install opencode CLI or set Config.BinaryPath): ",
                                            0),
            0u)
      << missing.error().Message();

  cfg.BinaryPath = std::string(CORUND_OPENCODE_FAKE) + "/opencode";
  // An argument holding ";" is refused at construction, before any child starts.
  cfg.ExtraArgs = {"--model", "x;rm"};
  auto refused = NewOpenCodeRuntime(cfg);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("opencode: ExtraArgs validation failed (audit H-3): ", 0), 0u)
      << refused.error().Message();

  cfg.ExtraArgs.clear();
  // With the arguments cleared, the same Config builds.
  auto rt = NewOpenCodeRuntime(cfg);
  ASSERT_TRUE(rt.ok()) << rt.error().Message();
  EXPECT_EQ((*rt)->Name(), "opencode");
}

class StandaloneRuntime : public ::testing::Test {
 protected:
  TempDir dir;
  LogCapture logs;
  // ready lists the status codes the program answers readiness probes with; "500" never becomes
  // ready.
  Config Cfg(const std::string& ready = "200") {
    Config cfg;
    cfg.BinaryPath = std::string(CORUND_OPENCODE_FAKE) + "/opencode";
    cfg.WorkingDir = dir.path();
    cfg.Env["FAKE_RECORD_DIR"] = dir.path();
    cfg.Env["FAKE_READY_STATUSES"] = ready;
    return cfg;
  }
  // The program writes one argv-<pid> file per start into FAKE_RECORD_DIR. substr(5) skips
  // "argv-", so "argv-4242" gives 4242.
  std::vector<int> Children() {
    std::vector<int> out;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string name = e.path().filename();
      if (name.rfind("argv-", 0) == 0) out.push_back(std::stoi(name.substr(5)));
    }
    return out;
  }
};

TEST_F(StandaloneRuntime, ConcurrentFirstStartsBuildOneSessionAndNoChildOutlivesTheRuntime) {
  auto rt = NewOpenCodeRuntime(Cfg());
  ASSERT_TRUE(rt.ok()) << rt.error().Message();
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<std::shared_ptr<RunHandle>> runs(2);
  std::vector<std::thread> starters;
  for (int i = 0; i < 2; ++i)
    starters.emplace_back([&, i] {
      RunInput in;
      in.SessionID = "ses_" + std::to_string(i);
      auto run = (*rt)->Start(base::Context::Background(), "run-" + std::to_string(i), in);
      EXPECT_TRUE(run.ok()) << run.error().Message();
      if (run.ok()) runs[i] = *run;
    });
  for (auto& t : starters) t.join();
  // Two concurrent first starts still spawned exactly one child.
  ASSERT_EQ(Children().size(), 1u);
  const int pid = Children()[0];
  EXPECT_TRUE(platform::ProcessAlive(pid));
  // The consumer and one responder read the event stream.
  ASSERT_TRUE(ReloadWithin20s([&] {
    auto text = base::ReadFile(dir.path() + "/event-requests").value_or("");
    return std::count(text.begin(), text.end(), '\n') >= 2;
  }));
  std::this_thread::sleep_for(300ms);
  auto streams = base::ReadFile(dir.path() + "/event-requests").value_or("");
  EXPECT_EQ(std::count(streams.begin(), streams.end(), '\n'), 2) << streams;
  EXPECT_EQ((*rt)->Name(), "opencode");

  // The runs are cancelled and their handles dropped before the runtime goes, so the runtime's
  // release is what must end the child.
  for (auto& run : runs) (void)run->Cancel();
  runs.clear();
  // Resets the shared_ptr held in the Result, releasing the runtime.
  rt->reset();
  EXPECT_FALSE(platform::ProcessAlive(pid)) << "the runtime's serve child ends with it";
}

TEST_F(StandaloneRuntime, AFailedBuildIsReturnedAgainWithoutANewChild) {
  // Readiness probes always get 500, so building the serve session fails.
  auto rt = NewOpenCodeRuntime(Cfg("500"));
  ASSERT_TRUE(rt.ok()) << rt.error().Message();
  // Long enough for the stand-in to start and record itself on a loaded
  // machine, where starting its interpreter alone can take most of a second.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  auto first = (*rt)->Start(ctx, "run-1", RunInput{});
  cancel();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message().rfind("opencode_serve: subprocess did not become reachable at ", 0), 0u)
      << first.error().Message();
  // The second Start has no deadline, yet it returns the saved error instead of spawning again.
  auto second = (*rt)->Start(base::Context::Background(), "run-2", RunInput{});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), first.error().Message());
  // There is still one recorded start, and every recorded child is dead.
  EXPECT_EQ(Children().size(), 1u);
  for (int pid : Children()) EXPECT_FALSE(platform::ProcessAlive(pid));
}

}  // namespace
}  // namespace runtimes
