// Runtime choice and gated start: the configuration an invocation gets,
// the texts of an unavailable runtime, key seeding and the serve gate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "agentproto/global_agent.h"
#include "agentproto/run.h"
#include "base/format.h"
#include "daemon/daemon.h"
#include "global/serve_supervision.h"
#include "global/runtime_choice.h"
#include "observability/logger.h"
#include "platform/env.h"
#include "platform/lookpath.h"
#include "providers/env_key.h"
#include "providers/provider.h"
#include "runtimes/acp/acp_runtime.h"
#include "runtimes/claude_proc.h"
#include "runtimes/registry.h"
#include "runtimes/run_stream.h"
#include "subprocenv/subprocenv.h"
#include "testhost/testhost.h"

namespace global {
namespace {

using namespace std::chrono_literals;
using corund::daemon::Daemon;

// Builds an invocation whose run, agent, model, provider and system prompt are fixed; only the
// runtime, base URL and key variable vary, so each case below differs in just those three and
// every other config field can be checked against one constant.
agentproto::GlobalAgentInvoke Invoke(std::string runtime, std::string base_url = "", std::string key_env = "") {
  agentproto::GlobalAgentInvoke inv;
  inv.RunID = "run-1";
  inv.GlobalAgentID = "agent-1";
  inv.Runtime = std::move(runtime);
  inv.BaseURL = std::move(base_url);
  inv.APIKeyEnv = std::move(key_env);
  inv.ModelID = "m-1";
  inv.ProviderID = "p-1";
  inv.SystemPrompt = "Be brief.";
  return inv;
}

// runtimeConfigFor copies the invocation's model, provider and prompt and takes the working dir,
// host, bearer and serve callers from the daemon; the runtime decides how the base URL is trimmed
// and which key variable is used.
TEST(RuntimeFor, ConfigurationFromTheInvocation) {
  Daemon d;
  d.ProjectRoot = "/proj";
  d.Host = "wss://host.example/api/internal/corund/connect";
  d.Bearer.Store("bearer-1");
  // The worker prompt has a {round_id} placeholder; it only appears in the config of a run with a
  // round id, as the last check shows.
  d.Runs().SetWorkerEmitPrompt("Round {round_id}.");
  struct Case {
    std::string runtime, base_url, key_env;
    std::string want_base, want_key, want_provider_key;
  };
  const std::vector<Case> cases = {
      {"claude_code", "https://api.example/v1/", "", "https://api.example", "ANTHROPIC_API_KEY", ""},
      {"opencode", "https://api.example/v1", "OR_API_KEY", "https://api.example", "OR_API_KEY", "OR_API_KEY"},
      {"", "https://api.example//", "", "https://api.example", "OPENAI_API_KEY", ""},
      {"gemini_cli", "https://api.example/v1/", "", "https://api.example/v1", "", ""},
      {"kimi_cli", "https://api.example/v1/v1", "K", "https://api.example/v1/v1", "K", "K"},
      {"orchestrator_planner", "http://h/v1/v1", "", "http://h/v1", "OPENAI_API_KEY", ""},
  };
  for (const auto& c : cases) {
    auto inv = Invoke(c.runtime, c.base_url, c.key_env);
    runtimes::Config cfg = runtimeConfigFor(d, inv);
    SCOPED_TRACE(c.runtime);
    EXPECT_EQ(cfg.BaseURL, c.want_base);
    EXPECT_EQ(cfg.APIKeyEnv, c.want_key);
    EXPECT_EQ(cfg.ProviderAPIKeyEnv, c.want_provider_key);
    EXPECT_EQ(cfg.Model, "m-1");
    EXPECT_EQ(cfg.Provider, "p-1");
    EXPECT_EQ(cfg.WorkingDir, "/proj");
    EXPECT_EQ(cfg.HostURL, "https://host.example");
    EXPECT_EQ(cfg.Bearer, "bearer-1");
    EXPECT_EQ(cfg.SystemPrompt, "Be brief.");
    EXPECT_EQ(cfg.MCPURL, "");  // no bridge running
    EXPECT_TRUE(cfg.Permission);
    // A serve session the runtime starts for itself is known to the bridge.
    EXPECT_EQ(cfg.BridgeCallers, d.Serve().BridgeCallers);
    EXPECT_FALSE(cfg.WorkerEmitHook);  // no encoder
    EXPECT_TRUE(cfg.Env.empty() && cfg.ExtraArgs.empty() && cfg.BinaryPath.empty());
  }
  // A round run appends the worker prompt.
  auto round = Invoke("claude_code");
  // Round 12 is substituted into the worker prompt and joined to the system prompt by a blank
  // line: "Be brief.\n\nRound 12.".
  round.RoundID = 12;
  EXPECT_EQ(runtimeConfigFor(d, round).SystemPrompt, "Be brief.\n\nRound 12.");
}

// Only its identity is compared; Start fails so that any attempt to run it would show up as an
// error.
struct FakeServe : runtimes::Runtime {
  std::string Name() const override { return "opencode"; }
  base::Result<std::shared_ptr<runtimes::RunHandle>> Start(const base::Context&, const std::string&,
                                                           const runtimes::RunInput&) override {
    return base::Error::New("not used");
  }
};

// With a serve session stored, both "opencode" and the empty runtime resolve to that same session
// object rather than to the registered builtin, even though the registry has builtins.
TEST(RuntimeFor, ServeSessionAndUnknownRuntimes) {
  Daemon d;
  d.SetRuntimes(std::make_shared<runtimes::Registry>());
  runtimes::RegisterBuiltins(*d.Runtimes());
  auto serve = std::make_shared<FakeServe>();
  d.Serve().Session.Store(serve);
  for (const char* id : {"opencode", ""}) {
    auto rt = RuntimeFor(d, Invoke(id, "https://x/v1", "K"));
    ASSERT_TRUE(rt.ok()) << rt.error().Message();
    EXPECT_EQ(rt->get(), serve.get());
  }
  // An unknown name fails with an error that begins with the quoted name and goes on to list what
  // is registered.
  auto unknown = RuntimeFor(d, Invoke("nope"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message().rfind("runtimes: unknown runtime \"nope\" (registered: ", 0), 0u)
      << unknown.error().Message();
}

// Labels "corund" and blank both read as "This computer"; any other label is used as the machine's
// name. A not-installed error gives "can't run X: `bin` isn't installed there", any other error
// "can't start X: <message>", and an unknown runtime gets the edit-the-agent text whatever the
// error.
TEST(RuntimeUnavailableMessage, LabelsRuntimesAndErrors) {
  Daemon d;
  const base::Error not_installed = base::Errorf("start: %w", runtimes::ErrRuntimeNotInstalled());
  const base::Error claude_missing = base::Errorf("claude: %w", runtimes::ErrClaudeNotInstalled());
  const base::Error lookup = base::Errorf("exec: %w", platform::ErrNotFound());
  const base::Error other = base::Error::New("permission denied");
  struct Case {
    std::string label, runtime;
    base::Error err;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"corund", "nope", other,
       "This computer can't run agents on the \"nope\" runtime. Edit the agent and pick a runtime this computer has."},
      {"  ", "claude_code", claude_missing, "This computer can't run Claude Code: `claude` isn't installed there. "},
      {"ann-pc", "gemini_cli", not_installed, "ann-pc can't run "},
      {"ann-pc", "opencode", lookup, "ann-pc can't run OpenCode: `opencode` isn't installed there. Install it with `"},
      {"ann-pc", "claude_code", other, "ann-pc can't start Claude Code: permission denied"},
  };
  for (const auto& c : cases) {
    d.Label = c.label;
    std::string got = runtimeUnavailableMessage(d, c.runtime, c.err);
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got;
  }
  d.Label = "corund";
  // The not-installed text for Claude Code goes on past the checked prefix and ends with advice to
  // retry.
  EXPECT_NE(runtimeUnavailableMessage(d, "claude_code", claude_missing).find(", then retry."), std::string::npos);
}

// The report goes to the host as a chat post prefixed "[agent error]" carrying the run id; for the
// planner runtime nothing is posted, so exactly one request reaches the host.
TEST(ReportRuntimeUnavailable, PostsTheErrorReplyExceptForThePlanner) {
  auto h = testhost::TestHost::Start();
  ASSERT_TRUE(h.ok());
  auto host = std::move(*h);
  host->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Json(200, {}));
  Daemon d;
  d.Host = "ws://127.0.0.1:" + std::to_string(host->Port()) + "/api/internal/corund/connect";
  d.Bearer.Store("b");
  auto inv = std::make_shared<agentproto::GlobalAgentInvoke>(Invoke("claude_code"));
  inv->ChannelID = "ch-1";
  reportRuntimeUnavailable(d, nullptr, inv, runtimes::ErrClaudeNotInstalled());
  auto planner = std::make_shared<agentproto::GlobalAgentInvoke>(Invoke("orchestrator_planner"));
  planner->ChannelID = "ch-1";
  reportRuntimeUnavailable(d, nullptr, planner, base::Error::New("x"));
  auto reqs = host->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = testhost::Json::parse(reqs[0].body);
  EXPECT_EQ(body["content"].get<std::string>().rfind(
                "[agent error] This computer can't run Claude Code: `claude` isn't installed there.", 0),
            0u);
  EXPECT_EQ(body["agent_run_id"], "run-1");
}

// Each seeding test uses variables of its own, so they run in any order.
class Seeding : public ::testing::Test {
 protected:
  // The logger writes lines through this sink, possibly from other threads, so appends and reads
  // of log_ share mu_.
  void SetUp() override {
    observability::Logger::Options o;
    o.sinks.push_back([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_.append(line);
    });
    d_.Logger = std::make_shared<observability::Logger>(o);
  }
  void AddProvider(const std::string& id, const std::string& key, const std::string& base) {
    providers::Provider p;
    p.ID = id;
    p.APIKey = key;
    p.BaseURL = base;
    d_.Providers.push_back(p);
  }
  // opencode is the default runtime here; the key variable is passed as the invocation's key env
  // and the provider id picks the saved provider.
  agentproto::GlobalAgentInvoke Inv(const std::string& provider, const std::string& var,
                                    const std::string& runtime = "opencode") {
    auto inv = Invoke(runtime, "", var);
    inv.ProviderID = provider;
    return inv;
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  Daemon d_;
  std::mutex mu_;
  std::string log_;
};

// The saved key goes into the daemon's environment store, not the process environment, and the
// store also records the provider's base URL as the key's origin, so EnvKey returns it for a URL
// under that base.
TEST_F(Seeding, SetsAnUnsetVariableAndRecordsItsOrigin) {
  AddProvider("p-a", "key-a", "https://models.example.test/v1");
  seedProviderAPIKeyEnv(d_, Inv("p-a", "SEED_A_API_KEY"));
  EXPECT_EQ(platform::env::Get("SEED_A_API_KEY"), "key-a");
  EXPECT_EQ(providers::EnvKey("SEED_A_API_KEY", "https://models.example.test/v1/chat"), "key-a");
  EXPECT_EQ(std::getenv("SEED_A_API_KEY"), nullptr);  // the C environment is left alone
  // Children see the seeded value through the store.
  auto env = subprocenv::Append(subprocenv::FromParent(), "SEED_A_API_KEY",
                                platform::env::Get("SEED_A_API_KEY"));
  EXPECT_NE(std::find(env.begin(), env.end(), "SEED_A_API_KEY=key-a"), env.end());
  std::string log = Log();
  EXPECT_NE(log.find("seeded provider api key into env"), std::string::npos);
  // The log records the key's length ("key-a" is 5 characters) but never the key itself.
  EXPECT_NE(log.find("\"api_key_len\":5"), std::string::npos) << log;
  EXPECT_EQ(log.find("key-a"), std::string::npos) << log;
}

TEST_F(Seeding, RefusedNamesOutsideValuesAndEqualValues) {
  AddProvider("p-b", "key-b", "https://b.example.test");
  AddProvider("p-none", "", "https://none.example.test");
  // A name that is no provider key variable is refused and logged.
  seedProviderAPIKeyEnv(d_, Inv("p-b", "SEED_TOKEN"));
  EXPECT_EQ(platform::env::Get("SEED_TOKEN"), "");
  EXPECT_NE(Log().find("refused to seed a non-provider env var"), std::string::npos);

  // A value set outside the daemon wins, and its key goes nowhere new.
  ::setenv("SEED_B_API_KEY", "outside", 1);
  seedProviderAPIKeyEnv(d_, Inv("p-b", "SEED_B_API_KEY"));
  EXPECT_EQ(platform::env::Get("SEED_B_API_KEY"), "outside");
  // A variable set outside the daemon keeps its value and gets no origin, so EnvKey for the
  // provider's URL finds nothing.
  EXPECT_EQ(providers::EnvKey("SEED_B_API_KEY", "https://b.example.test"), "");

  // An equal value only records the origin.
  ::setenv("SEED_C_API_KEY", "key-b", 1);
  seedProviderAPIKeyEnv(d_, Inv("p-b", "SEED_C_API_KEY"));
  EXPECT_EQ(providers::EnvKey("SEED_C_API_KEY", "https://b.example.test"), "key-b");

  // Unknown provider, or one without a saved key: nothing.
  seedProviderAPIKeyEnv(d_, Inv("p-x", "SEED_D_API_KEY"));
  seedProviderAPIKeyEnv(d_, Inv("p-none", "SEED_D_API_KEY"));
  EXPECT_EQ(platform::env::Get("SEED_D_API_KEY"), "");

  // Without a variable the runtime's default is seeded.
  AddProvider("p-gem", "key-g", "https://generativelanguage.googleapis.com");
  ::unsetenv("GEMINI_API_KEY");
  // With no variable named, the runtime's own default name is used: gemini_cli seeds
  // GEMINI_API_KEY.
  seedProviderAPIKeyEnv(d_, Inv("p-gem", "", "gemini_cli"));
  EXPECT_EQ(platform::env::Get("GEMINI_API_KEY"), "key-g");
}

// Three seeders split 300 providers by stride (seeder s takes s, s+3, s+6, ...) while four readers
// keep building child environments and reading the store; afterwards every variable must hold its
// own key.
TEST_F(Seeding, SeedingWhileOthersBuildChildEnvironments) {
  constexpr int kVars = 300;
  for (int i = 0; i < kVars; ++i)
    AddProvider("p" + std::to_string(i), "k" + std::to_string(i), "http://127.0.0.1:" + std::to_string(1000 + i));
  std::atomic<bool> stop{false};
  std::atomic<long> built{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        auto env = subprocenv::FromParent();
        (void)providers::EnvKey("STRESS_7_API_KEY", "http://127.0.0.1:1007");
        (void)platform::env::Environ();
        built += static_cast<long>(env.size() > 0);
      }
    });
  std::vector<std::thread> seeders;
  for (int s = 0; s < 3; ++s)
    seeders.emplace_back([&, s] {
      for (int i = s; i < kVars; i += 3)
        seedProviderAPIKeyEnv(d_, Inv("p" + std::to_string(i), "STRESS_" + std::to_string(i) + "_API_KEY"));
    });
  for (auto& t : seeders) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(built.load(), 0);
  for (int i = 0; i < kVars; ++i)
    ASSERT_EQ(platform::env::Get("STRESS_" + std::to_string(i) + "_API_KEY"), "k" + std::to_string(i));
  auto all = platform::env::Environ();
  EXPECT_NE(std::find(all.begin(), all.end(), "STRESS_299_API_KEY=k299"), all.end());
}

// Starts of opencode, and of the empty runtime, run the start function and the hook inside the
// serve gate; other runtimes start outside it and skip the hook. The start's error is returned as
// is.
TEST(ServeGate, HeldAroundOpencodeStartsOnly) {
  Daemon d;
  std::vector<std::string> calls;
  ServeGateHookFunc hook = [&](Daemon& dd, const std::string& slug, const std::string& provider,
                               const std::string& key) {
    EXPECT_FALSE(dd.Serve().Gate.try_lock()) << "hook runs inside the gate";
    calls.push_back(slug + "|" + provider + "|" + key);
  };
  bool started = false;
  base::Error err = startRunGated(
      d, "", "slug-1", "p-1", "K",
      [&] {
        EXPECT_FALSE(d.Serve().Gate.try_lock());
        started = true;
        return base::Error::New("start failed");
      },
      hook);
  EXPECT_TRUE(started);
  EXPECT_EQ(err.Message(), "start failed");
  EXPECT_EQ(calls, (std::vector<std::string>{"slug-1|p-1|K"}));

  // Other runtimes start outside the gate and record the key variable.
  ASSERT_FALSE(startRunGated(
      d, "claude_code", "slug-2", "p-2", "K2",
      [&] {
        EXPECT_TRUE(d.Serve().Gate.try_lock());
        d.Serve().Gate.unlock();
        return base::Error();
      },
      hook));
  EXPECT_EQ(calls.size(), 1u);
  // Even without the gate, the key variable name is recorded for the provider.
  EXPECT_EQ(global::ProviderKeyEnvName(d, "p-2"), "K2");

  // The gate is released when the start throws.
  EXPECT_THROW((void)withServeGate(d, []() -> base::Error { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(d.Serve().Gate.try_lock());
  d.Serve().Gate.unlock();
}

// Ten events are pushed through a stream built with capacity 2, so the producer only reaches End
// if the wait keeps reading events; the error given to End is what the wait returns.
TEST(WaitForRunExit, DrainsTheEventsAndReturnsTheRunsError) {
  auto run = std::make_shared<runtimes::RunStream>(base::Context(), 2);
  std::thread producer([run] {
    for (int i = 0; i < 10; ++i) run->Emit(std::make_unique<agentproto::RunLifecycle>());
    run->End(base::Error::New("exit status 3"));
  });
  base::Error err = waitForRunExit(*run);
  producer.join();
  EXPECT_EQ(err.Message(), "exit status 3");
}

// An agent the daemon knows nothing about gets opencode, and the source reports that it came from
// the default.
TEST(WakeRuntimeFor, DefaultsToOpencode) {
  Daemon d;
  auto [info, source] = wakeRuntimeFor(d, "agent-x");
  EXPECT_EQ(info.Runtime, "opencode");
  EXPECT_EQ(source, "default");
}

// With an agent name the title is "name@server"; without one it falls back to the agent id and
// appends the workspace session name after ": ".
TEST(ComposeSessionTitle, NameFallbacks) {
  Daemon d;
  d.Server = "srv-id";
  auto inv = Invoke("opencode");
  inv.GlobalAgentName = "Ann";
  EXPECT_EQ(ComposeSessionTitle(d, inv), "Ann@srv-id");
  inv.GlobalAgentName = "";
  inv.WorkspaceSessionName = "Design";
  EXPECT_EQ(ComposeSessionTitle(d, inv), "agent-1@srv-id: Design");
}

}  // namespace
}  // namespace global
